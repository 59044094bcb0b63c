#pragma once

#include <algorithm>
#include <functional>
#include <utility>

namespace tolm::shell {

// Keeps the engine's allocator from handing freed memory back to the system while the page asks
// for it: drawing an answer frees and allocates again all the time, and every page the
// allocator returned faults in afresh at the next draw (in a virtual machine about ten
// microseconds of the thread the page draws in). A hold is a lease: it lapses on its own
// unless asked for again, so a page that stops asking (or is gone) never keeps it.
class HeapHold {
 public:
  // The allocator's own switch, when the engine has one.
  struct Engine {
    void (*suspend)() = nullptr;
    void (*resume)() = nullptr;
  };
  // Runs a callback once after some milliseconds (the web process's main loop).
  struct Timer {
    std::function<unsigned(unsigned ms, std::function<void()> run)> start;
    std::function<void(unsigned id)> stop;
  };

  static constexpr double kMaxMs = 2'000;

  HeapHold(Engine engine, Timer timer) : engine_(engine), timer_(std::move(timer)) {}
  HeapHold(const HeapHold&) = delete;
  HeapHold& operator=(const HeapHold&) = delete;
  ~HeapHold() { lapse(); }

  // Holds for `ms` from now (at most kMaxMs); false when the engine has no such switch.
  bool hold(double ms) {
    if (!engine_.suspend || !engine_.resume) return false;
    if (!held_) {
      engine_.suspend();
      held_ = true;
    }
    if (lease_ != 0) timer_.stop(lease_);
    // NaN and negative times lapse at once.
    const double kept = ms > 0 ? std::min(ms, kMaxMs) : 0;
    lease_ = timer_.start(static_cast<unsigned>(kept), [this] {
      lease_ = 0;
      lapse();
    });
    return true;
  }

  bool held() const { return held_; }

 private:
  void lapse() {
    if (lease_ != 0) timer_.stop(std::exchange(lease_, 0));
    if (!held_) return;
    held_ = false;
    engine_.resume();
  }

  Engine engine_;
  Timer timer_;
  bool held_ = false;
  unsigned lease_ = 0;
};

}  // namespace tolm::shell

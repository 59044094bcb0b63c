#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/keyboard.h"

namespace tolm::test {

// The keyboard without a display. Grabs are kept by (modifiers, key symbol) and can be refused
// like another program's; presses are delivered by hand. Readers are pipes that `type` feeds,
// and posts wait in a queue until `run_posted` runs them (on the test's thread, as the main
// thread would).
class FakeKeyboard : public app::Keyboard {
 public:
  FakeKeyboard();
  ~FakeKeyboard() override;

  shell::OpResult grab(std::uint8_t modifiers, std::uint32_t keysym,
                       app::HotkeyHandler handler) override;
  shell::OpResult ungrab_all() override;
  std::expected<std::unique_ptr<app::KeyReader>, std::string> open_reader() override;
  void post_to_main(std::move_only_function<void()> fn) override;

  // Another program holds this combination: grabbing it fails with `reason`.
  void take(std::uint8_t modifiers, std::uint32_t keysym, std::string reason);
  void release_taken() { taken_.clear(); }
  // Letting go fails with `reason` from now on.
  void fail_ungrab(std::string reason) { ungrab_error_ = std::move(reason); }
  // Readers cannot be opened from now on.
  void fail_readers(std::string reason);

  // Runs the handler of a grabbed combination; false when it is not grabbed.
  bool press(std::uint8_t modifiers, std::uint32_t keysym, bool pressed);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> grabbed() const;

  // Sends one key event to every open reader.
  void type(const app::KeyEvent& event);
  int readers_opened() const;
  // Waits until `count` readers were opened in all (events typed before are not seen).
  void wait_readers(int count);
  // Runs the posted tasks waiting now, in order; how many ran.
  int run_posted();
  // Waits until at least `count` tasks wait (no time limit: the test's own decides).
  void wait_posted(std::size_t count);

 private:
  std::map<std::pair<std::uint8_t, std::uint32_t>, app::HotkeyHandler> grabs_;
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::string> taken_;
  std::optional<std::string> ungrab_error_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> reader_error_;
  std::vector<int> writers_;  // write ends of the open readers' pipes
  int opened_ = 0;
  std::deque<std::move_only_function<void()>> posted_;
};

}  // namespace tolm::test

#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/rt.h"

namespace tolm::store {

// A database layer's failure as the store reports it.
inline AppError store_error(const AppError& e) {
  return AppError::message("store: " + e.text());
}

inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";

namespace detail {

// One statement's claim on the connection. The worker moves it to running; a waiter whose time
// limit passed moves it to cancelled; whoever moves it first decides.
struct Ticket {
  enum : int { kQueued, kRunning, kCancelled };
  std::atomic<int> state{kQueued};
  rt::Clock::time_point enqueued = rt::Clock::now();
  rt::Clock::duration limit{};

  bool claim(int next) {
    int expected = kQueued;
    return state.compare_exchange_strong(expected, next);
  }
};

template <class T>
struct PendingState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  std::shared_ptr<Ticket> ticket;  // the statement now waiting for (or holding) the connection

  void complete(Result<T> r) {
    {
      std::lock_guard lock(mu);
      if (!result) result.emplace(std::move(r));
    }
    cv.notify_all();
  }

  bool is_complete() {
    std::lock_guard lock(mu);
    return result.has_value();
  }

  void set_ticket(std::shared_ptr<Ticket> t) {
    {
      std::lock_guard lock(mu);
      ticket = std::move(t);
    }
    cv.notify_all();
  }
};

}  // namespace detail

// The awaited result of one store operation. The operation is under way from the call on, whether
// or not anyone waits; `get` waits for it, and gives up with the pool's time-out once a statement
// has waited its time limit for the connection.
template <class T>
class [[nodiscard]] Pending {
 public:
  explicit Pending(std::shared_ptr<detail::PendingState<T>> state) : state_(std::move(state)) {}

  static Pending ready(Result<T> value) {
    auto s = std::make_shared<detail::PendingState<T>>();
    s->result.emplace(std::move(value));
    return Pending(std::move(s));
  }

  bool is_ready() const {
    std::lock_guard lock(state_->mu);
    return state_->result.has_value();
  }

  // Once only.
  Result<T> get() {
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    while (!s.result) {
      auto t = s.ticket;
      if (t && t->state.load() == detail::Ticket::kQueued) {
        auto deadline = t->enqueued + t->limit;
        if (rt::Clock::now() >= deadline) {
          if (t->claim(detail::Ticket::kCancelled)) {
            s.result.emplace(std::unexpected(store_error(AppError::message(kPoolTimedOut))));
            break;
          }
          continue;  // the worker took it just now
        }
        s.cv.wait_until(lock, deadline);
      } else {
        s.cv.wait(lock);
      }
    }
    return std::move(*s.result);
  }

 private:
  std::shared_ptr<detail::PendingState<T>> state_;
};

}  // namespace tolm::store

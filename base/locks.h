#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

// The locks and shared flags of the live state that both the listening and the answer side use.
namespace tolm {

// A blocking mutex whose waiters are served in arrival order, for holds across long waits (a
// network request, a store call). A waiter whose stop is requested leaves the queue.
template <class T>
class FifoMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class FifoMutex;
    explicit Guard(FifoMutex* owner) : owner_(owner) {}
    FifoMutex* owner_;
  };

  FifoMutex() = default;
  explicit FifoMutex(T value) : value_(std::move(value)) {}
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Nothing when `stop` was requested before the lock came free.
  std::optional<Guard> lock(std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      return Guard(this);
    }
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    bool ok = cv_.wait(lk, stop, [&] { return !locked_ && waiters_.front() == ticket; });
    if (!ok) {
      std::erase(waiters_, ticket);
      lk.unlock();
      cv_.notify_all();  // the next in line may have been waiting behind this one
      return std::nullopt;
    }
    waiters_.pop_front();
    locked_ = true;
    return Guard(this);
  }

  // How many are queued behind the holder.
  std::size_t waiting() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lk(mu_);
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    {
      std::lock_guard lk(mu_);
      locked_ = false;
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool locked_ = false;
  std::deque<std::uint64_t> waiters_;
  std::uint64_t next_ticket_ = 0;
  T value_{};
};

// A value behind an ordinary mutex, held only around a copy or a small update.
template <class T>
class PlainMutex {
 public:
  PlainMutex() = default;
  explicit PlainMutex(T value) : value_(std::move(value)) {}
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;

  template <class F>
  auto with(F&& fn) {
    std::lock_guard lk(mu_);
    return std::forward<F>(fn)(value_);
  }
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lk(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A boolean that tasks keep their own handle of (the audio path holds the microphone flags).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag(bool value) {
  return std::make_shared<std::atomic<bool>>(value);
}

// Answer cancellation as a counter: a cancel bumps it, and an answer stops when the value
// differs from the one it saw at its start. A cancel therefore stops every answer streaming at
// that moment and never one that starts later. Each cancel also requests the stop of the tokens
// handed out before it, so an answer waiting on a silent stream wakes at once.
class CancelEpoch {
 public:
  struct Seen {
    std::uint64_t epoch = 0;
    std::stop_token stop;
  };

  std::uint64_t current() const { return epoch_.load(std::memory_order_acquire); }
  // The epoch and the token that the next cancel stops, read together.
  Seen seen() const {
    std::lock_guard lk(mu_);
    return {current(), source_.get_token()};
  }
  void cancel() {
    std::stop_source fired;
    {
      std::lock_guard lk(mu_);
      epoch_.fetch_add(1, std::memory_order_acq_rel);
      fired = std::exchange(source_, std::stop_source());
    }
    fired.request_stop();  // outside the lock: stop callbacks run here
  }
  bool cancelled_since(std::uint64_t seen) const { return current() != seen; }

 private:
  std::atomic<std::uint64_t> epoch_{0};
  mutable std::mutex mu_;
  std::stop_source source_;
};

}  // namespace tolm

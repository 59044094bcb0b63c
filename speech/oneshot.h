#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

// A channel for exactly one value. Dropping the sender without sending closes it, which the
// receiver sees; dropping the receiver makes a later send fail, and the value is dropped.
namespace tolm::speech {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) {
    auto s = std::exchange(state_, nullptr);
    if (!s) return false;
    {
      std::lock_guard lock(s->mu);
      s->sender_gone = true;
      if (s->receiver_gone) return false;
      s->value.emplace(std::move(value));
    }
    s->cv.notify_all();
    return true;
  }

 private:
  void release() {
    if (auto s = std::exchange(state_, nullptr)) {
      {
        std::lock_guard lock(s->mu);
        s->sender_gone = true;
      }
      s->cv.notify_all();
    }
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

enum class RecvError { Closed, Stopped };

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
      state_->value.reset();
    }
  }

  // Waits for the value, without a time limit; Closed when the sender went without sending.
  std::expected<T, RecvError> recv(std::stop_token stop = {}) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait(lock, stop,
                         [&] { return state_->value.has_value() || state_->sender_gone; }))
      return std::unexpected(RecvError::Stopped);
    if (!state_->value) return std::unexpected(RecvError::Closed);
    T v = std::move(*state_->value);
    state_->value.reset();
    return v;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace tolm::speech

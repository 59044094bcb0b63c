#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/event_sink.h"
#include "base/rt.h"

namespace tolm::speech {
class SttEngine;
}
namespace tolm::store {
class SessionStore;
}

namespace tolm::app {

class Keyboard;
class Windows;

// A lock that may be held across long waits (a network request, a store call). Waiters are
// served in arrival order, and a waiter whose stop is requested leaves the queue.
template <class T>
class AsyncMutex {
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
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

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

struct CachedAnswer {
  std::string provider;
  std::string model;
  std::string answer;
};

struct Exchange {
  std::string question;
  std::string answer;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};

inline constexpr std::size_t kRecentLimit = 4;
inline constexpr std::size_t kLatencyLimit = 100;
inline constexpr std::size_t kDigestLimitChars = 1400;

// The one record of the native side's live state, built and registered by set-up.
struct AppState {
  AsyncMutex<std::vector<rt::TaskHandle>> session;
  AsyncMutex<std::optional<std::pair<std::string, std::shared_ptr<speech::SttEngine>>>> engine;
  AsyncMutex<std::unordered_map<std::uint64_t, CachedAnswer>> answer_cache;
  AsyncMutex<std::vector<Exchange>> recent;
  AsyncMutex<std::string> digest;
  AsyncMutex<std::monostate> digest_lock;
  PlainMutex<std::map<std::string, std::string>> hotkeys;
  PlainMutex<std::string> hotkey_errors;
  PlainMutex<std::map<std::string, std::string>> context;
  SharedFlag mic_open = make_flag(false);
  SharedFlag ptt_held = make_flag(false);
  std::shared_ptr<store::SessionStore> store;
  // Where set-up kept a damaged database before it opened a new one; empty when it did not.
  // Set before the state is registered, read only afterwards.
  std::string store_reset;
  AsyncMutex<std::optional<std::int64_t>> store_session_id;
  PlainMutex<std::vector<std::uint64_t>> answer_latencies;
  PlainMutex<std::map<std::string, std::uint64_t>> key_rotation;
  CancelEpoch cancel;
  // Where the region picker's client area began on the screen when last seen (physical
  // pixels): the picker reports its selection relative to it.
  PlainMutex<std::optional<std::pair<std::int64_t, std::int64_t>>> region_origin;
};

// Keeps `recent` within its bound: an answer to the same question as the last pair replaces
// that pair; otherwise the oldest pair goes when a fifth arrives. Inline: the answer library
// uses it without linking the application library.
inline void push_recent(std::vector<Exchange>& recent, Exchange exchange) {
  if (!recent.empty() && recent.back().question == exchange.question) {
    recent.back() = std::move(exchange);
    return;
  }
  recent.push_back(std::move(exchange));
  if (recent.size() > kRecentLimit) recent.erase(recent.begin());
}
// Keeps at most the newest 100 latencies.
inline void push_latency(std::vector<std::uint64_t>& latencies, std::uint64_t ms) {
  latencies.push_back(ms);
  if (latencies.size() > kLatencyLimit) latencies.erase(latencies.begin());
}

// Where the running application keeps its managed state. Empty until set-up registers one; a
// second registration keeps the first.
class StateRegistry {
 public:
  // False (and `state` dropped) when a state is already registered.
  bool manage(std::shared_ptr<AppState> state);
  // Nothing before registration.
  std::shared_ptr<AppState> try_state() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
};

// What commands and set-up use of the running application. The desktop shell provides the real
// one; tests provide their own.
// Addresses of outside services that tests point at servers of their own; empty: the built-in
// one. The program itself never sets them.
struct Endpoints {
  std::string cloud_transcription;  // base address of the cloud transcription provider
};

class Application {
 public:
  virtual ~Application() = default;
  virtual StateRegistry& states() = 0;
  virtual EventSink& events() = 0;
  // Main thread only (see app/windows.h).
  virtual Windows& windows() = 0;
  // Runs `fn` on the main thread after everything posted before it. Any thread.
  virtual void post_to_main(std::move_only_function<void()> fn) = 0;
  // The global-shortcut service and key feed; nothing where there is no desktop keyboard.
  virtual Keyboard* keyboard() { return nullptr; }
  virtual const Endpoints& endpoints() const {
    static const Endpoints built_in;
    return built_in;
  }
};

}  // namespace tolm::app

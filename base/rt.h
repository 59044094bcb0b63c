#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

// The runtime: tasks with stop tokens, a bounded pool for blocking work, channels and timers
// whose waits end at once on a stop request, and a serial queue for ordered work.
namespace tolm::rt {

using Clock = std::chrono::steady_clock;

// Handle of a spawned task. Dropping it leaves the task running; `abort` asks it to stop at its
// next stop-aware wait and never waits for it.
class TaskHandle {
 public:
  TaskHandle() = default;

  void abort();
  // Asks a task spawned with a finish token to wind down by itself: it completes what it holds
  // and takes nothing new. Never waits; other tasks ignore it.
  void finish();
  bool finished() const;
  // Waits for the task's end (tests, shutdown paths); false when `limit` passed first.
  bool wait_for(std::chrono::milliseconds limit) const;
  void wait() const;
  bool valid() const { return state_ != nullptr; }

  struct State;

 private:
  friend TaskHandle spawn_finishable(
      std::move_only_function<void(std::stop_token, std::stop_token)> fn);
  std::shared_ptr<State> state_;
};

// Runs `fn` on the elastic task pool: a thread per running task, idle threads reused.
TaskHandle spawn(std::move_only_function<void(std::stop_token)> fn);
// The same, with a second token that `TaskHandle::finish` requests.
TaskHandle spawn_finishable(
    std::move_only_function<void(std::stop_token stop, std::stop_token finish)> fn);

// Sleeps for `d` or until a stop is requested; true when the whole time passed.
bool sleep_for(Clock::duration d, std::stop_token stop);

enum class WaitError { TimedOut, Stopped };

namespace detail {
// Bounded pool behind `blocking`: at most `kMaxBlockingThreads` jobs run at once, the rest queue.
void submit_blocking(std::move_only_function<void()> job);
inline constexpr std::size_t kMaxBlockingThreads = 64;
class Pool;

// Hands `fn` to `submit` as a job and gives the future of its result.
template <class F, class Submit>
auto package(F fn, Submit&& submit) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  std::packaged_task<R()> task(std::move(fn));
  auto fut = task.get_future();
  submit(std::move_only_function<void()>([t = std::move(task)]() mutable { t(); }));
  return fut;
}
}  // namespace detail

// A bounded pool of its own for blocking calls that may hang far past their caller's deadline
// (the credential store), so that jobs abandoned after a time-out never hold threads of the
// shared pool. Meant to be a static: its threads are never joined.
class JobPool {
 public:
  explicit JobPool(std::size_t max_threads);
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  void submit(std::move_only_function<void()> job);

  template <class F>
  auto run(F fn) -> std::future<std::invoke_result_t<F>> {
    return detail::package(std::move(fn), [this](auto job) { submit(std::move(job)); });
  }

 private:
  detail::Pool* pool_;  // never freed: workers may still run when the process ends
};

// Runs blocking work (files, OCR, builds, model loads) on the bounded pool.
template <class F>
auto blocking(F fn) -> std::future<std::invoke_result_t<F>> {
  return detail::package(std::move(fn), detail::submit_blocking);
}

// Waits for a future until `limit` passes or `stop` is requested; the job itself runs on and its
// result is dropped. The future's own exception, if any, is rethrown.
template <class T>
std::expected<T, WaitError> await_for(std::future<T>& fut, Clock::duration limit,
                                      std::stop_token stop = {}) {
  auto deadline = Clock::now() + limit;
  constexpr auto kSlice = std::chrono::milliseconds(5);
  while (true) {
    if (stop.stop_requested()) return std::unexpected(WaitError::Stopped);
    auto now = Clock::now();
    if (now >= deadline) {
      if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return std::unexpected(WaitError::TimedOut);
    } else if (fut.wait_for(std::min<Clock::duration>(kSlice, deadline - now)) !=
               std::future_status::ready) {
      continue;
    }
    if constexpr (std::is_void_v<T>) {
      fut.get();
      return {};
    } else {
      return fut.get();
    }
  }
}

// `blocking` with a deadline: the caller learns of the time-out while the job goes on.
template <class F>
auto blocking_for(F fn, Clock::duration limit, std::stop_token stop = {})
    -> std::expected<std::invoke_result_t<F>, WaitError> {
  auto fut = blocking(std::move(fn));
  return await_for(fut, limit, stop);
}

// Bounded multi-producer multi-consumer queue. `pop` returns nothing on a stop request or when
// the channel is closed and drained.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when full or closed: the item is dropped (the audio path drops silently).
  bool try_push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room; false when closed or stopped.
  bool push(T item, std::stop_token stop = {}) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) return false;
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  std::optional<T> pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  std::optional<T> try_pop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Runs posted jobs one at a time in the order they were posted, on a thread of its own.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();  // runs what is queued, then joins
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::move_only_function<void()> job);

  template <class F>
  auto run(F fn) -> std::future<std::invoke_result_t<F>> {
    return detail::package(std::move(fn), [this](auto job) { post(std::move(job)); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolm::rt

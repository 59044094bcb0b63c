#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

// The runtime: tasks with stop tokens, a bounded pool for blocking work, channels and timers
// whose waits end at once on a stop request, and a serial queue for ordered work.
//
// How the threads share the work:
// - The main thread runs the GTK main loop; every GTK and WebKit call happens there. It never
//   blocks: synchronous commands answer at once, and other threads reach it only through
//   `shell::post_to_main` (one FIFO queue, so events keep their order).
// - Tasks (`spawn`) carry everything that takes time: asynchronous commands, listening
//   pipelines, answer streams. A task may wait, but only where a stop ends the wait:
//   `Channel::pop`, `sleep_for`, `await_blocking`, `await_for`, HTTP transfers and audio reads
//   that take its token. It never calls `get()` on a blocking job's future. A single result
//   from other work (a store operation, a decode) comes as a `Job`, which `await` waits for
//   with the task's token.
// - The blocking pool (`blocking`, `await_blocking`) runs work that blocks with no stop point of
//   its own: files, OCR, builds, model loads, sound-server probes. A job runs to its end; a task
//   that stops waiting for it drops its result, so the job owns (copies) all it uses. Calls that
//   may hang for good (the credential store) get a `JobPool` of their own.
// - A `SerialQueue` owns one resource that takes one caller at a time (the store's connection);
//   its jobs run in order, block only on that resource and never wait for other work.
// - Two queues stay of their own, as neither is a channel: the decode worker's, which takes
//   finals before partials and is read only by the worker's own thread (`speech/decode_worker.h`),
//   and an HTTP transfer's chunks, which pause the transfer while the reader is behind and whose
//   reads take the stop token (`base/http.h`).
// - Stop travels down from whoever holds a task's handle: `abort` fires the task's token, the
//   task passes that token to every wait it makes, and the next wait ends. The dispatcher holds
//   the handles of running commands and aborts them at quit; quit then ends the process with
//   `_exit` (no static destruction while threads still run).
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

// Waits until no spawned task runs or waits to run; false when `limit` passed first. For tests:
// a task still running when a test program returns meets its static destruction.
bool wait_tasks_idle(std::chrono::milliseconds limit);

// Sleeps for `d` or until a stop is requested; true when the whole time passed.
bool sleep_for(Clock::duration d, std::stop_token stop);

// Abandoned: the work's owner went without a result.
enum class WaitError { TimedOut, Stopped, Abandoned };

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

// Where a job leaves its result or exception; it wakes the waiter at once, as a stop does. The
// first result in wins; one that came later is dropped.
template <class R>
struct Slot {
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::optional<Stored> value;  // neither it nor `error` once done: abandoned
  std::exception_ptr error;
  // A result may expire before it comes (work queued too long): once `expires` has passed, the
  // waiter asks `expire` for the result to end with, or nothing when the work began meanwhile.
  std::optional<Clock::time_point> expires;
  std::move_only_function<std::optional<Stored>()> expire;
  unsigned expiry_changes = 0;

  void put(std::optional<Stored> v, std::exception_ptr e) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      value = std::move(v);
      error = std::move(e);
      done = true;
      expire = nullptr;
    }
    cv.notify_all();
  }

  template <class F>
  void fill(F& fn) {
    std::optional<Stored> v;
    std::exception_ptr e;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        v.emplace(true);
      } else {
        v.emplace(fn());
      }
    } catch (...) {
      e = std::current_exception();
    }
    put(std::move(v), std::move(e));
  }

  void expire_at(Clock::time_point when, std::move_only_function<std::optional<Stored>()> fn) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      expires = when;
      expire = std::move(fn);
      ++expiry_changes;
    }
    cv.notify_all();
  }

  bool is_done() {
    std::lock_guard lock(mu);
    return done;
  }

  // Once only. A result already in is taken even when `stop` or the deadline came too.
  std::expected<R, WaitError> take(std::stop_token stop,
                                   std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu);
    while (!done) {
      const auto now = Clock::now();
      if (expires && now >= *expires) {
        if (auto v = expire()) {
          value = std::move(v);
          done = true;
          break;
        }
        expires.reset();  // the work began in time: wait for it without a limit
        expire = nullptr;
        continue;
      }
      if (deadline && now >= *deadline) return std::unexpected(WaitError::TimedOut);
      if (stop.stop_requested()) return std::unexpected(WaitError::Stopped);
      const unsigned seen = expiry_changes;
      const auto woken = [&] { return done || expiry_changes != seen; };
      auto until = deadline;
      if (expires && (!until || *expires < *until)) until = expires;
      if (until)
        cv.wait_until(lock, stop, *until, woken);
      else
        cv.wait(lock, stop, woken);
    }
    if (error) std::rethrow_exception(error);
    if (!value) return std::unexpected(WaitError::Abandoned);
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(*value);
    }
  }
};
}  // namespace detail

template <class R>
class Promise;

// A job under way, whose result `await` and `await_for` wait for: work handed to a pool, or a
// `Promise` that the work's owner keeps.
template <class R>
class Job {
 public:
  template <class F, class Submit>
  Job(F fn, Submit&& submit) : slot_(std::make_shared<detail::Slot<R>>()) {
    submit(std::move_only_function<void()>(
        [slot = slot_, fn = std::move(fn)]() mutable { slot->fill(fn); }));
  }

  // A job whose result is in already.
  static Job ready(typename detail::Slot<R>::Stored value) {
    Job job(std::make_shared<detail::Slot<R>>());
    job.slot_->put(std::move(value), nullptr);
    return job;
  }

  // Once only; see `await_for`.
  std::expected<R, WaitError> take(std::stop_token stop,
                                   std::optional<Clock::time_point> deadline) {
    return slot_->take(std::move(stop), deadline);
  }

 private:
  friend class Promise<R>;
  explicit Job(std::shared_ptr<detail::Slot<R>> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::Slot<R>> slot_;  // shared with the job, which may outlive the waiter
};

// The working side of a job whose work runs where it owns what it needs (a decode worker, the
// store's connection). Dropped without a result, it leaves the job `Abandoned`.
template <class R>
class Promise {
 public:
  using Stored = typename detail::Slot<R>::Stored;

  Promise() : slot_(std::make_shared<detail::Slot<R>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      abandon();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~Promise() { abandon(); }

  // Once, before the result is set.
  Job<R> job() const { return Job<R>(slot_); }

  void set(Stored value) { slot_->put(std::move(value), nullptr); }
  void set() requires std::is_void_v<R> { slot_->put(true, nullptr); }
  // Gives the waiter the result of `expire` once `when` has passed, unless `expire` answers
  // nothing then; a later call replaces both.
  void expire_at(Clock::time_point when, std::move_only_function<std::optional<Stored>()> expire) {
    slot_->expire_at(when, std::move(expire));
  }
  // Whether the job has its result, set here or by its expiry.
  bool settled() const { return slot_->is_done(); }

 private:
  void abandon() {
    if (slot_) slot_->put(std::nullopt, nullptr);
  }
  std::shared_ptr<detail::Slot<R>> slot_;
};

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
  Job<std::invoke_result_t<F>> run(F fn) {
    return {std::move(fn), [this](auto job) { submit(std::move(job)); }};
  }

 private:
  detail::Pool* pool_;  // never freed: workers may still run when the process ends
};

// Runs blocking work (files, OCR, builds, model loads) on the bounded pool.
template <class F>
auto blocking(F fn) -> std::future<std::invoke_result_t<F>> {
  return detail::package(std::move(fn), detail::submit_blocking);
}

// Waits for a job until it ends or `stop` is requested; the job itself runs on after a stop and
// its result is dropped. The job's own exception, if any, is rethrown.
template <class T>
std::expected<T, WaitError> await(Job<T>& job, std::stop_token stop) {
  return job.take(std::move(stop), std::nullopt);
}
template <class T>
std::expected<T, WaitError> await(Job<T>&& job, std::stop_token stop) {
  return job.take(std::move(stop), std::nullopt);
}

// Waits for a job until `limit` passes or `stop` is requested; the job itself runs on and its
// result is dropped. The job's own exception, if any, is rethrown.
template <class T>
std::expected<T, WaitError> await_for(Job<T>& job, Clock::duration limit,
                                      std::stop_token stop = {}) {
  return job.take(std::move(stop), Clock::now() + limit);
}

// Runs `fn` on the blocking pool and waits for it until `stop` is requested; the job runs on
// after a stop and its result is dropped. The job's exception, if any, is rethrown.
template <class F>
auto await_blocking(F fn, std::stop_token stop)
    -> std::expected<std::invoke_result_t<F>, WaitError> {
  Job<std::invoke_result_t<F>> job(std::move(fn), detail::submit_blocking);
  return job.take(std::move(stop), std::nullopt);
}

// `blocking` with a deadline: the caller learns of the time-out while the job goes on.
template <class F>
auto blocking_for(F fn, Clock::duration limit, std::stop_token stop = {})
    -> std::expected<std::invoke_result_t<F>, WaitError> {
  Job<std::invoke_result_t<F>> job(std::move(fn), detail::submit_blocking);
  return await_for(job, limit, std::move(stop));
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
    return take_front(lock);
  }

  std::optional<T> try_pop() {
    std::unique_lock lock(mu_);
    return take_front(lock);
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
  // Takes the front item, if any, and wakes a producer waiting for room.
  std::optional<T> take_front(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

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
  // Queues `job` once `when` has come, behind the jobs waiting then. Jobs not yet due when the
  // queue goes are dropped unrun.
  void post_at(Clock::time_point when, std::move_only_function<void()> job);

  template <class F>
  auto run(F fn) -> std::future<std::invoke_result_t<F>> {
    return detail::package(std::move(fn), [this](auto job) { post(std::move(job)); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::multimap<Clock::time_point, std::move_only_function<void()>> later_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolm::rt

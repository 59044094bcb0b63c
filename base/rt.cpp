/*
 * Runs work on background threads: `spawn` and `spawn_finishable` queue a job on an uncapped
 * shared pool and return a `TaskHandle` whose shared `State` lets callers request stop or finish
 * and wait until the job has returned. `submit_blocking` uses a second pool capped at
 * `kMaxBlockingThreads`, and each `JobPool` owns a pool of its own. `SerialQueue` runs posted jobs
 * one at a time on a single thread, holding jobs posted for a later time until they are due.
 */
#include "base/rt.h"

#include <vector>

namespace tolm::rt {

// Shared by the handle and the queued job. `stop` backs `abort`, `finish` backs `finish`, and
// `done` is read and written only under `mu`, with `cv` signalled once it becomes true.
struct TaskHandle::State {
  std::stop_source stop;
  std::stop_source finish;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
};

void TaskHandle::abort() {
  if (state_) state_->stop.request_stop();
}

void TaskHandle::finish() {
  if (state_) state_->finish.request_stop();
}

bool TaskHandle::finished() const {
  // A handle with no state, such as a default-constructed one, counts as finished, so every wait
  // on it returns at once.
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

bool TaskHandle::wait_for(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  // False when `limit` passes before the task has returned.
  return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

void TaskHandle::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

namespace detail {

// A pool of threads that grows without bound while jobs keep arriving and shrinks when threads
// stay idle. It is never destroyed: the process ends with `_exit` while workers may still run.
class Pool {
 public:
  explicit Pool(std::size_t max_threads) : max_threads_(max_threads) {}

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    // Idle threads that were already woken may not have taken their job yet: grow whenever the
    // queue holds more jobs than there are idle threads to take them.
    if (queue_.size() > idle_ && threads_ < max_threads_) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
    lock.unlock();
    cv_.notify_one();
  }

  bool wait_idle(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(mu_);
    return idle_cv_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        ++idle_;
        // A thread left without work for 10 seconds leaves the pool, lowering `threads_` so that a
        // later `submit` may start another.
        bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      job();
      job = nullptr;  // release captures before taking the lock again
      lock.lock();
      // `wait_idle` is woken only here, when the last running job ends with nothing queued.
      if (--running_ == 0 && queue_.empty()) idle_cv_.notify_all();
    }
  }

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;  // no job queued or running
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  std::size_t running_ = 0;
};

}  // namespace detail

namespace {

using detail::Pool;

Pool& task_pool() {
  // `SIZE_MAX` lets `submit` add a thread whenever queued jobs outnumber idle threads.
  static Pool* pool = new Pool(SIZE_MAX);
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool(detail::kMaxBlockingThreads);
  return *pool;
}

}  // namespace

TaskHandle spawn(std::move_only_function<void(std::stop_token)> fn) {
  return spawn_finishable(
      [fn = std::move(fn)](std::stop_token stop, std::stop_token) mutable { fn(std::move(stop)); });
}

TaskHandle spawn_finishable(std::move_only_function<void(std::stop_token, std::stop_token)> fn) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  task_pool().submit([state = handle.state_, fn = std::move(fn)]() mutable {
    fn(state->stop.get_token(), state->finish.get_token());
    // Destroying `fn` before setting `done` means its captures are already released when a waiter
    // sees the task as finished.
    fn = nullptr;
    {
      std::lock_guard lock(state->mu);
      state->done = true;
    }
    state->cv.notify_all();
  });
  return handle;
}

bool wait_tasks_idle(std::chrono::milliseconds limit) {
  return task_pool().wait_idle(limit);
}

bool sleep_for(Clock::duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto deadline = Clock::now() + d;
  // The predicate never holds, so the wait ends only at the deadline or on a stop request. The
  // call returns false whenever stop was requested by then.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

JobPool::JobPool(std::size_t max_threads) : pool_(new Pool(max_threads)) {}

void JobPool::submit(std::move_only_function<void()> job) {
  pool_->submit(std::move(job));
}

void detail::submit_blocking(std::move_only_function<void()> job) {
  blocking_pool().submit(std::move(job));
}

SerialQueue::SerialQueue() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (true) {
      // Due delayed jobs go behind any jobs already queued, in the order of their times.
      while (!later_.empty() && later_.begin()->first <= Clock::now()) {
        jobs_.push_back(std::move(later_.begin()->second));
        later_.erase(later_.begin());
      }
      if (jobs_.empty()) {
        // The thread exits only once no due job is left; delayed jobs not yet due at that point
        // are never run.
        if (stopping_) return;
        if (later_.empty())
          cv_.wait(lock);
        else
          cv_.wait_until(lock, later_.begin()->first);
        // After any wake the loop checks again for delayed jobs that have become due.
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialQueue::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void SerialQueue::post_at(Clock::time_point when, std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mu_);
    later_.emplace(when, std::move(job));
  }
  cv_.notify_one();
}

}  // namespace tolm::rt

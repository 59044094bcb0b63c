/*
 * A decode-job channel and the worker thread that drains it. Any number of JobSender copies share
 * one state with a single JobReceiver. The sender count and the receiver_gone flag decide when
 * recv returns none and when send fails. stt_decode_worker pulls jobs, runs finals before partials
 * and carries on after a job that throws; start_decode_worker puts that loop on a detached, named
 * thread.
 */
#include "speech/decode_worker.h"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace tolm::speech {
namespace detail {

struct JobChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<DecodeJob> queue;
  // Counts live non-empty senders; at 0 with an empty queue, recv ends.
  std::size_t senders = 0;
  bool receiver_gone = false;
};

}  // namespace detail

JobSender::JobSender(std::shared_ptr<detail::JobChannelState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

// Copying an empty sender adds no count.
JobSender::JobSender(const JobSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
}

JobSender& JobSender::operator=(const JobSender& other) {
  if (this != &other) {
    // Copy, then move: the move releases this end's old count before it takes the new one.
    JobSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JobSender& JobSender::operator=(JobSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

JobSender::~JobSender() {
  release();
}

void JobSender::release() {
  auto s = std::exchange(state_, nullptr);
  if (!s) return;
  bool last;
  {
    std::lock_guard lock(s->mu);
    last = --s->senders == 0;
  }
  // Wakes a waiting recv so it can see that the channel has closed.
  if (last) s->cv.notify_all();
}

bool JobSender::send(DecodeJob job) const {
  if (!state_) return false;
  {
    std::unique_lock lock(state_->mu);
    if (state_->receiver_gone) {
      lock.unlock();
      return false;  // `job` dies here, outside the lock
    }
    state_->queue.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return true;
}

JobReceiver::~JobReceiver() {
  if (!state_) return;
  std::deque<DecodeJob> left;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    // Queued jobs move to `left`, which is destroyed when the destructor returns.
    left.swap(state_->queue);
  }
  // Dropped outside the lock: each closes its reply channel.
}

std::optional<DecodeJob> JobReceiver::recv() {
  std::unique_lock lock(state_->mu);
  // Queued jobs are still handed out after every sender is gone; recv returns none only once the
  // queue is empty too.
  state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  DecodeJob job = std::move(state_->queue.front());
  state_->queue.pop_front();
  return job;
}

std::optional<DecodeJob> JobReceiver::try_recv() {
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty()) return std::nullopt;
  DecodeJob job = std::move(state_->queue.front());
  state_->queue.pop_front();
  return job;
}

std::pair<JobSender, JobReceiver> job_channel() {
  auto s = std::make_shared<detail::JobChannelState>();
  return {JobSender(s), JobReceiver(s)};
}

void stt_decode_worker(JobReceiver jobs) {
  std::deque<DecodeJob> pending;
  while (true) {
    // Blocks only when nothing is pending; every job already queued is then taken without waiting.
    if (pending.empty()) {
      auto job = jobs.recv();
      if (!job) break;
      pending.push_back(std::move(*job));
    }
    while (auto more = jobs.try_recv()) pending.push_back(std::move(*more));

    // Takes the first final in arrival order, or else the oldest partial. With partial P1, final
    // F1 and partial P2 pending, F1 runs first, then P1.
    auto chosen = pending.begin();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->kind == kFinalJob) {
        chosen = it;
        break;
      }
    }
    DecodeJob job = std::move(*chosen);
    pending.erase(chosen);

    try {
      job.job();
    } catch (...) {
      log::line("tavik stt: ", "decode panicked \u2014 thread recovered, continuing");
    }
    // `job` (and with it a reply sender the body never used) is released here.
  }
}

Result<void> start_decode_worker(JobReceiver jobs) {
  try {
    // If the thread cannot be made, the lambda is destroyed with the receiver inside it, so later
    // sends fail.
    std::thread t([rx = std::move(jobs)]() mutable {
      // Set from inside the thread; the result of raising the priority is not checked.
      pthread_setname_np(pthread_self(), kDecodeThreadName);
      raise_thread_priority();
      stt_decode_worker(std::move(rx));
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(fmt::format("spawn tavik-stt decode thread: {}", e.what()));
  }
}

}  // namespace tolm::speech

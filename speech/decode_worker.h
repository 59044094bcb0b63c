#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

// The decode worker: one thread per engine that runs every on-device decode, finals first.
namespace tolm::speech {

inline constexpr std::uint8_t kPartialJob = 0;
inline constexpr std::uint8_t kFinalJob = 1;

struct DecodeJob {
  std::move_only_function<void()> job;  // called once on the worker, or dropped uncalled
  std::uint8_t kind = kPartialJob;      // kFinalJob for a final segment
};

namespace detail {
struct JobChannelState;
}

// A sending end of the unbounded decode-job channel. Copies are further sending ends; the
// channel closes when the last one goes.
class JobSender {
 public:
  JobSender() = default;
  JobSender(const JobSender& other);
  JobSender& operator=(const JobSender& other);
  JobSender(JobSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  JobSender& operator=(JobSender&& other) noexcept;
  ~JobSender();

  // Never waits. False when the worker is gone (or this end is empty); the job is then dropped
  // at once, which closes its reply channel.
  bool send(DecodeJob job) const;

 private:
  friend std::pair<JobSender, class JobReceiver> job_channel();
  explicit JobSender(std::shared_ptr<detail::JobChannelState> s);
  void release();
  std::shared_ptr<detail::JobChannelState> state_;
};

class JobReceiver {
 public:
  JobReceiver(JobReceiver&&) noexcept = default;
  JobReceiver& operator=(JobReceiver&&) noexcept = default;
  ~JobReceiver();

  // Waits for a job; none once every sender is gone and the channel is empty.
  std::optional<DecodeJob> recv();
  // Never waits: a job, or none when the channel is empty or closed.
  std::optional<DecodeJob> try_recv();

 private:
  friend std::pair<JobSender, JobReceiver> job_channel();
  explicit JobReceiver(std::shared_ptr<detail::JobChannelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::JobChannelState> state_;
};

std::pair<JobSender, JobReceiver> job_channel();

// The worker's loop: runs jobs until the channel is closed and drained. A job that throws is
// reported on standard error and the loop goes on.
void stt_decode_worker(JobReceiver jobs);

// The thread name; Linux allows 15 characters.
inline constexpr const char* kDecodeThreadName = "tavik-stt-decod";

// Starts the worker on a detached thread of its own, named and with raised priority. The error
// text names what failed.
Result<void> start_decode_worker(JobReceiver jobs);

// Raises the calling thread's scheduling priority as far as an unprivileged Linux process may:
// nice -10, or through rtkit where it runs; never real-time. False when neither worked.
bool raise_thread_priority();

}  // namespace tolm::speech

/*
 * Forwards stops from up to two tokens, and from an optional timer task, into one owned stop
 * source.
 */
#include "base/stop_link.h"

namespace tolm::rt {

StopLink::StopLink(std::stop_token a, std::stop_token b) {
  if (a.stop_possible()) on_a_.emplace(std::move(a), Fire{source_});
  if (b.stop_possible()) on_b_.emplace(std::move(b), Fire{source_});
}

StopLink::~StopLink() {
  timer_.abort();
}

void StopLink::arm_deadline(Clock::duration limit) {
  // Captures shared copies because the destructor aborts the timer without waiting for it.
  timer_ = spawn([source = source_, expired = expired_, limit](std::stop_token stop) mutable {
    if (!sleep_for(limit, stop)) return;
    expired->store(true, std::memory_order_release);
    source.request_stop();
  });
}

}  // namespace tolm::rt

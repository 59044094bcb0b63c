#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/rt.h"

namespace tolm::rt {

// One stop token that fires when any of up to two others does, or when an optional deadline
// passes. Lets a single wait end on a task abort, the user's Stop and a time limit alike.
class StopLink {
 public:
  explicit StopLink(std::stop_token a = {}, std::stop_token b = {});
  ~StopLink();
  StopLink(const StopLink&) = delete;
  StopLink& operator=(const StopLink&) = delete;

  // Fires the token once `limit` has passed (counted from now).
  void arm_deadline(Clock::duration limit);
  std::stop_token token() const { return source_.get_token(); }
  // True when the deadline fired (whether or not something else fired first).
  bool expired() const { return expired_->load(std::memory_order_acquire); }

 private:
  struct Fire {
    mutable std::stop_source source;
    void operator()() const { source.request_stop(); }
  };

  std::stop_source source_;
  std::optional<std::stop_callback<Fire>> on_a_;
  std::optional<std::stop_callback<Fire>> on_b_;
  std::shared_ptr<std::atomic<bool>> expired_ = std::make_shared<std::atomic<bool>>(false);
  TaskHandle timer_;
};

}  // namespace tolm::rt

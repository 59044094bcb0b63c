#pragma once

#include <string_view>

#include "base/json.h"

namespace tolm {

// How subsystems send named events to the pages. The shell implements it; tests record. Safe to
// call from any thread: events from one thread arrive in the order they were sent.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // To every window.
  virtual void emit(std::string_view event, const json::Json& payload) = 0;
  // To the window with this label only (nothing when there is none).
  virtual void emit_to(std::string_view label, std::string_view event,
                       const json::Json& payload) = 0;
};

}  // namespace tolm

#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace tolm {

// What an event carries, as the page's map (web/src/frame/events.ts) types it: nothing (null), a
// boolean, a string, a number, or a record, an object the page reads with a reader of its own or
// types member by member.
enum class Payload : std::uint8_t { Empty, Flag, Text, Number, Record };

// Which windows hear an event.
enum class Reach : std::uint8_t {
  All,         // every window
  OneWindow,   // the window it is sent to, only
  PerRequest,  // chosen by the request it belongs to: every window, one or none
};

// An event as its owner declares it, beside the code that sends it. The program's table of them
// (app/events.h) is held to the page's map by a test.
struct EventSpec {
  std::string_view name;
  Payload payload = Payload::Empty;
  Reach reach = Reach::All;
};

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

// Sends a declared event to every window.
inline void send_event(EventSink& sink, const EventSpec& event, const json::Json& payload) {
  sink.emit(event.name, payload);
}
// Sends a declared event to the window with this label only.
inline void send_event_to(EventSink& sink, std::string_view label, const EventSpec& event,
                          const json::Json& payload) {
  sink.emit_to(label, event.name, payload);
}

}  // namespace tolm

#pragma once

#include <cstdint>
#include <optional>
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

namespace detail {
// Never defined: reached only while a declaration's reach is checked at compile time, where
// calling it stops the build at the send that goes past the reach.
void event_sent_past_its_reach();
}  // namespace detail

// A declared event that may be sent one way, checked against its declaration's reach when the
// program is compiled: `send_event(sink, kOverlayState, ...)` does not build.
template <Reach R>
class EventOf {
 public:
  consteval EventOf(const EventSpec& spec) : spec_(&spec) {  // NOLINT: implicit by design
    if (spec.reach != R) detail::event_sent_past_its_reach();
  }
  const EventSpec& spec() const { return *spec_; }

 private:
  const EventSpec* spec_;
};

// Sends an event that every window hears.
inline void send_event(EventSink& sink, EventOf<Reach::All> event, const json::Json& payload) {
  sink.emit(event.spec().name, payload);
}
// Sends an event that only one window hears to the window with this label.
inline void send_event_to(EventSink& sink, std::string_view label, EventOf<Reach::OneWindow> event,
                          const json::Json& payload) {
  sink.emit_to(label, event.spec().name, payload);
}
// Sends an event whose request chose its windows: every window, or only the one labelled `window`.
inline void send_request_event(EventSink& sink, EventOf<Reach::PerRequest> event,
                               std::optional<std::string_view> window, const json::Json& payload) {
  if (window)
    sink.emit_to(*window, event.spec().name, payload);
  else
    sink.emit(event.spec().name, payload);
}

}  // namespace tolm

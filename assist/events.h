#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "assist/assist_args.h"
#include "base/event_sink.h"
#include "base/json.h"

// The events through which the page follows an answer. One route per request, chosen when it
// starts; payloads carry no request id, so the route is what keeps two requests apart.
namespace tolm::assist {

enum class EventRoute : std::uint8_t {
  AllWindows,      // every window
  InvokingWindow,  // only the window whose script asked
  NoWindow,        // nobody: hidden requests (prefetch, speculative)
};

// The route of an `assist_generate` request. Hidden requests go nowhere before anything else.
EventRoute route_for(const AssistArgs& args);

// `AssistStarted`, then the relation, the text in pieces, and `AssistDone` or the error text.
inline constexpr EventSpec kAssistStarted{"assist-started", Payload::Record, Reach::PerRequest};
inline constexpr EventSpec kAssistMode{"assist-mode", Payload::Text, Reach::PerRequest};
inline constexpr EventSpec kAssistToken{"assist-token", Payload::Text, Reach::PerRequest};
inline constexpr EventSpec kAssistDone{"assist-done", Payload::Record, Reach::PerRequest};
inline constexpr EventSpec kAssistError{"assist-error", Payload::Text, Reach::PerRequest};

struct AssistStarted {
  std::string backend;  // "local", "cloud" or "cache"
  std::string provider;
  std::string model;
  std::string question;  // as received
};

struct AssistDone {
  std::uint64_t latency_ms = 0;  // 0 for answers that were not generated now
  std::string backend;
  std::string provider;
  std::string model;
  std::string question;
  // The stream ended before its end marker: what was shown is incomplete ("cut_short", sent
  // only when set).
  bool cut_short = false;
};

// How the answer that follows relates to the one before it.
enum class AnswerRelation : std::uint8_t { New, Append };

// Payloads with their keys in the order the page reads them.
json::Json to_json(const AssistStarted& started);
json::Json to_json(const AssistDone& done);
std::string_view relation_name(AnswerRelation relation);  // "new", "append"

// Where one request's events go: the sink, the invoking window's label and the route.
struct EventTarget {
  EventSink& sink;
  std::string window;
  EventRoute route = EventRoute::AllWindows;
};

// One of the events above: an event of another reach does not build here.
using RequestEvent = EventOf<Reach::PerRequest>;

void emit_assist_started(const EventTarget& target, const AssistStarted& started);
// `event` is `kAssistToken` or `kAssistError`; the payload is the bare text.
void emit_assist_text_event(const EventTarget& target, RequestEvent event, std::string_view text);
void emit_assist_done(const EventTarget& target, const AssistDone& done);
void emit_assist_mode(const EventTarget& target, AnswerRelation relation);

}  // namespace tolm::assist

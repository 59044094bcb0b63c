/*
 * Sends one request's progress events to the page. route_for picks a route from the request flags.
 * Each emit function hands a payload builder to a common helper, which drops the event, broadcasts
 * it, or addresses only the invoking window, depending on the route. The to_json overloads build
 * the record payloads.
 */
#include "assist/events.h"

#include <utility>

namespace tolm::assist {

namespace {

// The payload is built only for a route that delivers it.
template <class MakePayload>
void emit(const EventTarget& target, RequestEvent event, MakePayload&& make_payload) {
  // The payload builder is called only in the two delivering cases, so NoWindow builds no JSON.
  switch (target.route) {
    case EventRoute::NoWindow:
      return;
    case EventRoute::AllWindows:
      send_request_event(target.sink, event, std::nullopt,
                         std::forward<MakePayload>(make_payload)());
      return;
    case EventRoute::InvokingWindow:
      send_request_event(target.sink, event, target.window,
                         std::forward<MakePayload>(make_payload)());
      return;
  }
}

}  // namespace

EventRoute route_for(const AssistArgs& args) {
  // The hidden flags are checked first, so a request that is both silent and prefetch gets
  // NoWindow.
  if (args.prefetch || args.speculative) return EventRoute::NoWindow;
  if (args.silent || args.cloud_only) return EventRoute::InvokingWindow;
  return EventRoute::AllWindows;
}

json::Json to_json(const AssistStarted& s) {
  return json::Json::object({
      {"backend", s.backend},
      {"provider", s.provider},
      {"model", s.model},
      {"question", s.question},
  });
}

json::Json to_json(const AssistDone& d) {
  auto out = json::Json::object({
      {"latency_ms", d.latency_ms},
      {"backend", d.backend},
      {"provider", d.provider},
      {"model", d.model},
      {"question", d.question},
  });
  // The key is present only when true; a false value leaves it out rather than sending false.
  if (d.cut_short) out["cut_short"] = true;
  return out;
}

std::string_view relation_name(AnswerRelation relation) {
  // Every value other than Append maps to "new".
  return relation == AnswerRelation::Append ? "append" : "new";
}

void emit_assist_started(const EventTarget& target, const AssistStarted& started) {
  emit(target, kAssistStarted, [&] { return to_json(started); });
}

void emit_assist_text_event(const EventTarget& target, RequestEvent event, std::string_view text) {
  // The text is copied into a JSON string only when the route delivers it.
  emit(target, event, [&] { return json::Json(std::string(text)); });
}

void emit_assist_done(const EventTarget& target, const AssistDone& done) {
  emit(target, kAssistDone, [&] { return to_json(done); });
}

void emit_assist_mode(const EventTarget& target, AnswerRelation relation) {
  emit(target, kAssistMode, [&] { return json::Json(std::string(relation_name(relation))); });
}

}  // namespace tolm::assist

#include "assist/events.h"

#include <utility>

namespace tolm::assist {

namespace {

// The payload is built only for a route that delivers it.
template <class MakePayload>
void emit(const EventTarget& target, std::string_view event, MakePayload&& make_payload) {
  switch (target.route) {
    case EventRoute::NoWindow:
      return;
    case EventRoute::AllWindows:
      target.sink.emit(event, std::forward<MakePayload>(make_payload)());
      return;
    case EventRoute::InvokingWindow:
      target.sink.emit_to(target.window, event, std::forward<MakePayload>(make_payload)());
      return;
  }
}

}  // namespace

EventRoute route_for(const AssistArgs& args) {
  if (args.prefetch || args.speculative) return EventRoute::NoWindow;
  if (args.silent || args.cloud_only) return EventRoute::InvokingWindow;
  return EventRoute::AllWindows;
}

json::Json to_json(const AssistStarted& s) {
  json::Json out = json::Json::object();
  out["backend"] = s.backend;
  out["provider"] = s.provider;
  out["model"] = s.model;
  out["question"] = s.question;
  return out;
}

json::Json to_json(const AssistDone& d) {
  json::Json out = json::Json::object();
  out["latency_ms"] = d.latency_ms;
  out["backend"] = d.backend;
  out["provider"] = d.provider;
  out["model"] = d.model;
  out["question"] = d.question;
  return out;
}

std::string_view relation_name(AnswerRelation relation) {
  return relation == AnswerRelation::Append ? "append" : "new";
}

void emit_assist_started(const EventTarget& target, const AssistStarted& started) {
  emit(target, kAssistStarted, [&] { return to_json(started); });
}

void emit_assist_text_event(const EventTarget& target, std::string_view event,
                            std::string_view text) {
  emit(target, event, [&] { return json::Json(std::string(text)); });
}

void emit_assist_done(const EventTarget& target, const AssistDone& done) {
  emit(target, kAssistDone, [&] { return to_json(done); });
}

void emit_assist_mode(const EventTarget& target, AnswerRelation relation) {
  emit(target, kAssistMode, [&] { return json::Json(std::string(relation_name(relation))); });
}

}  // namespace tolm::assist

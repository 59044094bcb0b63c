/*
 * Tests the assist events that reach the page: the compact JSON of the started and done payloads,
 * how AssistArgs flags pick an EventRoute, and one whole event sequence sent through a
 * RecordingSink on each route.
 */
#include "assist/events.h"

#include <gtest/gtest.h>

#include "tests/support/recording_sink.h"

namespace tolm::assist {
namespace {

TEST(AssistEvents, PayloadsAreCompactOrderedAndEscaped) {
  const std::string question = "a\"b\\c\nd\te\x01\xC3\xA9";
  const AssistDone done{0, "cache", "p", "m", question};
  EXPECT_EQ(json::dump_compact(to_json(done)),
            "{\"latency_ms\":0,\"backend\":\"cache\",\"provider\":\"p\",\"model\":\"m\","
            "\"question\":\"a\\\"b\\\\c\\nd\\te\\u0001\xC3\xA9\"}");
  const AssistStarted started{"local", "ollama", "llama3.2:3b", "\b\f\r\x1f"};
  EXPECT_EQ(json::dump_compact(to_json(started)),
            R"({"backend":"local","provider":"ollama","model":"llama3.2:3b",)"
            R"("question":"\b\f\r\u001f"})");
  EXPECT_EQ(json::dump_compact(to_json(AssistDone{18446744073709551615u, "cloud", "", "", ""})),
            R"({"latency_ms":18446744073709551615,"backend":"cloud","provider":"","model":"",)"
            R"("question":""})");
}

// Prefetch, or speculative with silent or cloud_only, sends nowhere. Otherwise silent or
// cloud_only targets the invoking window, and all flags false reaches all windows.
TEST(AssistEvents, RouteComesFromTheFlagsInOrder) {
  struct Case {
    bool prefetch, speculative, silent, cloud_only;
    EventRoute route;
  };
  const Case cases[] = {
      {false, false, false, false, EventRoute::AllWindows},
      {true, false, false, false, EventRoute::NoWindow},
      {false, true, true, false, EventRoute::NoWindow},
      {false, true, false, true, EventRoute::NoWindow},
      {false, false, true, false, EventRoute::InvokingWindow},
      {false, false, false, true, EventRoute::InvokingWindow},
      {false, false, true, true, EventRoute::InvokingWindow},
  };
  for (const auto& c : cases) {
    AssistArgs args;
    args.prefetch = c.prefetch;
    args.speculative = c.speculative;
    args.silent = c.silent;
    args.cloud_only = c.cloud_only;
    EXPECT_EQ(route_for(args), c.route) << c.prefetch << c.speculative << c.silent << c.cloud_only;
  }
}

// One request's whole sequence, on each route.
TEST(AssistEvents, DeliveredOnTheRequestRoute) {
  // AllWindows records an empty target, InvokingWindow targets "overlay", and NoWindow records
  // nothing. Append and New are sent as "append" and "new".
  for (EventRoute route :
       {EventRoute::AllWindows, EventRoute::InvokingWindow, EventRoute::NoWindow}) {
    test::RecordingSink sink;
    const EventTarget target{sink, "overlay", route};
    emit_assist_started(target, {"cloud", "groq", "m", "Why \"us\"?"});
    emit_assist_mode(target, AnswerRelation::Append);
    emit_assist_mode(target, AnswerRelation::New);
    emit_assist_text_event(target, kAssistToken, "Hello\n");
    emit_assist_done(target, {1234, "cloud", "groq", "m", "Why \"us\"?"});
    emit_assist_text_event(target, kAssistError, "provider error: HTTP 500");
    if (route == EventRoute::NoWindow) {
      EXPECT_TRUE(sink.events().empty());
      continue;
    }
    const std::string to = route == EventRoute::AllWindows ? "" : "overlay";
    const std::vector<test::RecordedEvent> expected = {
        {"assist-started", to,
         R"({"backend":"cloud","provider":"groq","model":"m","question":"Why \"us\"?"})"},
        {"assist-mode", to, R"("append")"},
        {"assist-mode", to, R"("new")"},
        {"assist-token", to, R"("Hello\n")"},
        {"assist-done", to,
         R"({"latency_ms":1234,"backend":"cloud","provider":"groq","model":"m",)"
         R"("question":"Why \"us\"?"})"},
        {"assist-error", to, R"("provider error: HTTP 500")"},
    };
    EXPECT_EQ(sink.events(), expected);
  }
}

}  // namespace
}  // namespace tolm::assist

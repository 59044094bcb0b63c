#include "assist/events.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolm::assist

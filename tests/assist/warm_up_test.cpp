// The warm-up commands against fake servers on 127.0.0.1: the model warm-up's one answer-shaped
// request and its early close, its argument and error handling and its time limit; the
// connection warm-up's light request, its time limit and the connection it leaves in the pool.
#include "assist/warm_up.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <vector>

#include "assist/context_blocks.h"
#include "assist/prompt.h"
#include "base/json.h"
#include "llm/llm_client.h"
#include "llm/openai_compatible.h"
#include "llm/providers.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/http/fake_http.h"
#include "tests/support/temp_dir.h"

namespace tolm::assist {
namespace {

using namespace std::chrono_literals;
using test::Chunk;
using test::FakeHttpPeer;
using test::Reply;

// Frames one payload as a server-sent event: a data line ended by a blank line.
std::string sse(const std::string& payload) {
  return "data: " + payload + "\n\n";
}

// Builds a streaming chunk whose single choice carries text under key in its delta, e.g.
// delta("content", "Sure") yields data: {"choices":[{"delta":{"content":"Sure"}}]} followed by a
// blank line.
std::string delta(const char* key, const std::string& text) {
  json::Json d = json::Json::object();
  d[key] = text;
  json::Json choice = json::Json::object();
  choice["delta"] = std::move(d);
  json::Json event = json::Json::object();
  event["choices"] = json::Json::array({std::move(choice)});
  return sse(json::dump_compact(event));
}

// A stream that sends `first`, then holds the rest back until a gate that never opens: only a
// client that closes early ends it before the peer gives up.
Reply held_stream(std::string first) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  // If the client read past the first chunk it would block on this gated chunk, so the test waits
  // show the warm-up stops after one item.
  r.chunks = {Chunk{.bytes = std::move(first)},
              Chunk{.bytes = delta("content", " and more") + sse("[DONE]"), .wait_gate = true}};
  return r;
}

// Parses a recorded body strictly; on failure it marks the test failed and returns a JSON null so
// the caller still has a value.
json::Json body_of(const test::RecordedRequest& r) {
  auto parsed = json::parse_strict(r.body);
  EXPECT_TRUE(parsed.has_value()) << r.body;
  return parsed ? *parsed : json::Json(nullptr);
}

using Messages = std::vector<std::pair<std::string, std::string>>;

// Reduces built messages to role and content pairs so they compare directly with what was sent.
Messages role_and_content(const std::vector<llm::ChatMessage>& messages) {
  Messages out;
  for (const auto& m : messages) out.emplace_back(m.role, m.content);
  return out;
}

// Takes role and content from each entry of the body's messages array; any other fields of a
// message are ignored.
Messages sent_messages(const json::Json& body) {
  Messages out;
  for (const auto& m : body["messages"])
    out.emplace_back(m["role"].get<std::string>(), m["content"].get<std::string>());
  return out;
}

// Fixture with a fake peer and a harness whose context holds one resume entry, so tests can see
// that the context reaches the warm-up's system prompt.
class WarmModel : public ::testing::Test {
 protected:
  WarmModel() { h_.state().context.set({{"resume", "Led the PostgreSQL migration."}}); }

  // Builds warm_model arguments aimed at the peer's /v1/ path; extra is inserted before the
  // closing brace and must start with a comma.
  std::string args(const std::string& extra = "") const {
    return R"({"baseUrl":")" + peer_.url("/v1/") + R"(","model":"llama3.2:3b")" + extra + "}";
  }

  // The messages an answer to "ok" would carry with this mode and persona.
  Messages expected_messages(std::optional<InterviewMode> mode, std::string_view persona) {
    // Rebuilds the prompt with the same builders and arguments, so the warm-up's messages must
    // match these exactly.
    const std::string block = build_context_block(h_.state(), persona, 6000);
    return role_and_content(build_system_prompt("ok", mode, {}, block, ""));
  }

  FakeHttpPeer peer_;
  test::Harness h_;
};

// The command returns null once the first event arrives, and the peer then sees the client close
// the first connection while the rest of the stream is still held.
TEST_F(WarmModel, OneAnswerShapedRequestClosedAfterTheFirstItem) {
  peer_.push(held_stream(delta("content", "Sure")));
  EXPECT_EQ(h_.call("warm_model", args(R"(,"answerMode":"technical","persona":"Be brief.")")),
            "null");
  EXPECT_TRUE(peer_.wait_for_client_close(1, 10s)) << "the stream was not dropped";

  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // No API key was given, so no Authorization header may be sent.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  const json::Json body = body_of(requests[0]);
  EXPECT_EQ(body["model"], "llama3.2:3b");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["temperature"], 0.0);
  const Messages sent = sent_messages(body);
  EXPECT_EQ(sent, expected_messages(InterviewMode::Technical, "Be brief."));
  ASSERT_EQ(sent.size(), 2u);
  // The warm-up asks the literal "ok" as a user message after the system prompt.
  EXPECT_EQ(sent[1], (std::pair<std::string, std::string>("user", "ok")));
  EXPECT_NE(sent[0].second.find("PostgreSQL"), std::string::npos);
  EXPECT_NE(sent[0].second.find("Be brief."), std::string::npos);
}

// Accepted forms: no answerMode or null means no mode, a lowercase string, or a single-key map
// whose value is null. Refused forms must fail argument parsing before any request goes out.
TEST_F(WarmModel, AnswerModeForms) {
  struct Case {
    std::string extra;
    std::optional<InterviewMode> mode;
  };
  const std::vector<Case> accepted = {
      {"", std::nullopt},
      {R"(,"answerMode":null,"persona":null)", std::nullopt},
      {R"(,"answerMode":"behavioral")", InterviewMode::Behavioral},
      {R"(,"answerMode":{"system-design":null})", InterviewMode::SystemDesign},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.extra);
    // Counting before each call shows that every accepted form adds exactly one request.
    const std::size_t before = peer_.requests().size();
    peer_.push(held_stream(delta("content", "ok")));
    EXPECT_EQ(h_.call("warm_model", args(c.extra)), "null");
    const auto requests = peer_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(sent_messages(body_of(requests.back())), expected_messages(c.mode, ""));
  }

  const std::string prefix = "invalid args `answerMode` for command `warm_model`: ";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"("Technical")",
       "unknown variant `Technical`, expected one of `behavioral`, `technical`, `system-design`"},
      {R"({"technical":null,"behavioral":null})", "map with a single key"},
      {R"({})", "map with a single key"},
      {R"({"technical":1})", "expected unit"},
      {"7", "expected string or map"},
  };
  // Refused calls must leave this count unchanged; it is compared after the loop.
  const std::size_t sent = peer_.requests().size();
  for (const auto& [mode, detail] : refused) {
    SCOPED_TRACE(mode);
    auto answer = h_.call("warm_model", args(R"(,"answerMode":)" + mode));
    ASSERT_FALSE(answer.has_value());
    // The error names the argument and the command, then the specific reason; a capitalised
    // "Technical", for example, is an unknown variant.
    EXPECT_TRUE(answer.error().starts_with(prefix)) << answer.error();
    EXPECT_NE(answer.error().find(detail), std::string::npos) << answer.error();
  }
  EXPECT_EQ(peer_.requests().size(), sent) << "a refused call sent a request";
}

// Neither a reasoning-only chunk nor a body that breaks after the head is an error; both calls
// return null.
TEST_F(WarmModel, AnyFirstItemEndsTheWarmUpAtOnce) {
  Reply dropped;
  dropped.headers = {{"Content-Type", "text/event-stream"}};
  dropped.end = Reply::End::Drop;
  const std::vector<std::pair<const char*, Reply>> cases = {
      {"keep-alive while the model reasons", held_stream(delta("reasoning_content", "hmm"))},
      {"the body breaks first", dropped},
  };
  // Connections are counted from 1, so each case expects the client to close the next one.
  std::size_t connection = 0;
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    peer_.push(reply);
    EXPECT_EQ(h_.call("warm_model", args()), "null");
    ++connection;
    // The peer itself drops the broken body, so a client close is only awaited for the held
    // stream.
    if (reply.end != Reply::End::Drop) {
      EXPECT_TRUE(peer_.wait_for_client_close(connection, 10s)) << "more than one item was read";
    }
  }
}

TEST_F(WarmModel, FailuresBeforeAStreamAreTheRequestErrorText) {
  {
    SCOPED_TRACE("nothing listens");
    // Port 1 on the loopback address is used as an address with nothing listening.
    const std::string base = "http://127.0.0.1:1/v1";
    // The same failure through the direct chat call gives the reference error text.
    auto direct =
        llm::stream_chat_completion(llm::new_llm_client(base, std::nullopt, "local", true),
                                    {.model = "m", .messages = {{"user", "ok"}}});
    ASSERT_FALSE(direct.has_value());
    auto warmed = h_.call("warm_model", R"({"baseUrl":")" + base + R"(","model":"m"})");
    ASSERT_FALSE(warmed.has_value());
    // The transport's text names how long the connect took, which differs between two tries.
    const std::regex elapsed("after [0-9]+ ms");
    EXPECT_EQ(std::regex_replace(warmed.error(), elapsed, "after N ms"),
              std::regex_replace(direct.error().display(), elapsed, "after N ms"));
    EXPECT_TRUE(warmed.error().starts_with("provider error: ")) << warmed.error();
  }
  {
    SCOPED_TRACE("an error status");
    // A 404 passes through as status, reason and body after the provider error prefix, and exactly
    // one request is made.
    peer_.push(Reply::text(404, "Not Found", R"({"error":"model 'llama3.2:3b' not found"})"));
    EXPECT_EQ(
        h_.call("warm_model", args()),
        std::unexpected(std::string(
            R"(provider error: HTTP 404 Not Found: {"error":"model 'llama3.2:3b' not found"})")));
    EXPECT_EQ(peer_.requests().size(), 1u);
  }
}

// Calls warm_model directly with a 1-second limit instead of going through the command.
TEST_F(WarmModel, AServerThatNeverAnswersIsGivenUpAtTheLimit) {
  {
    SCOPED_TRACE("no response head");
    Reply silent = Reply::sse({"[DONE]"});
    // The status line is held back 30s, far past the 1s limit, so the call must time out and close
    // the connection.
    silent.delay_before_status = 30s;
    peer_.push(silent);
    auto warmed = warm_model(h_.state(), {.base_url = peer_.url("/v1"), .model = "m"}, {}, 1s);
    ASSERT_FALSE(warmed.has_value());
    EXPECT_TRUE(
        warmed.error().display().starts_with("provider error: timed out starting the stream (1s)"))
        << warmed.error();
    EXPECT_TRUE(peer_.wait_for_client_close(1, 10s));
  }
  {
    SCOPED_TRACE("a head, then no item: the server has the request");
    // An empty first chunk still delivers the response head, which counts as success, and the
    // second connection must then be closed.
    peer_.push(held_stream(""));
    EXPECT_TRUE(warm_model(h_.state(), {.base_url = peer_.url("/v1"), .model = "m"}, {}, 1s));
    EXPECT_TRUE(peer_.wait_for_client_close(2, 10s));
  }
}

class WarmConnection : public ::testing::Test {
 protected:
  WarmConnection() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      env_.unset(name);
  }

  test::ScopedEnv env_;
  FakeHttpPeer peer_;
  // A client of the remote kind, private to the test so that no other test's connections count.
  std::shared_ptr<http::Client> client_ = std::make_shared<http::Client>();
};

// The warm-up GET receives a 401 whose body arrives in two parts 300ms apart, and the chat request
// that follows must go out on that same connection.
TEST_F(WarmConnection, OneBareGetWhoseConnectionTheNextChatRequestReuses) {
  // The body comes a little after the head, as from a server that writes them apart: the
  // warm-up has to read it for the connection to stay.
  Reply unauthorized = Reply::text(401, "Unauthorized", "");
  unauthorized.framing = test::Framing::ContentLength;
  unauthorized.chunks = {Chunk{.bytes = R"({"error":)"},
                         Chunk{.bytes = R"({"message":"Invalid API Key"}})", .delay = 300ms}};
  peer_.push(unauthorized);
  peer_.push(Reply::sse({R"({"choices":[{"delta":{"content":"hi"}}]})", "[DONE]"}));
  // The trailing double slash in the base URL must still produce the target /openai/v1/models.
  warm_connection_to(peer_.url("/openai/v1//"), *client_);

  auto chat = llm::stream_chat_completion(
      llm::LlmClient{.base_url = peer_.url("/openai/v1"), .api_key = "k", .http = client_},
      {.model = "m", .messages = {{"user", "q"}}});
  ASSERT_TRUE(chat.has_value()) << chat.error().display();
  // Reads the stream to its end before the recorded requests are inspected.
  while (chat->next()) {
  }

  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/openai/v1/models");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].target, "/openai/v1/chat/completions");
  // Connection 1 is the one the warm-up opened; a second connection would mean it was not kept for
  // reuse.
  EXPECT_EQ(requests[1].connection, 1u) << "the warmed connection was not reused";
  EXPECT_EQ(peer_.connections(), 1u);
}

// Two stalls, a head delayed 60s and a body whose end waits on a gate: in both the warm-up must
// give up and close its connection.
TEST_F(WarmConnection, AStalledPeerIsLeftAtTheLimit) {
  Reply no_head = Reply::text(200, "OK", "{}");
  no_head.delay_before_status = 60s;
  Reply no_body;
  no_body.chunks = {Chunk{.bytes = "{\"data\":["}, Chunk{.bytes = "]}", .wait_gate = true}};
  const std::vector<std::pair<const char*, Reply>> cases = {{"no response head", no_head},
                                                            {"the body stops", no_body}};
  std::size_t connection = 0;
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    peer_.push(reply);
    warm_connection_to(peer_.url("/v1"), *client_);
    ++connection;
    EXPECT_TRUE(peer_.wait_for_client_close(connection, 10s)) << "the request was not given up";
  }
  // Each stalled case sent exactly one request.
  EXPECT_EQ(peer_.requests().size(), 2u);
}

// Local, unknown and empty provider names return null and open no connection; only a missing
// provider key is an error.
TEST(WarmConnectionCommand, LocalAndUnknownProvidersSendNothing) {
  FakeHttpPeer peer;
  llm::replace_plugin_presets({{.id = "mine",
                                .name = "Mine",
                                .base_url = peer.url("/v1"),
                                .local = true,
                                .default_model = "m"}});
  test::Harness h;
  for (const char* provider : {"ollama", "mine", "nobody", ""}) {
    SCOPED_TRACE(provider);
    EXPECT_EQ(h.call("warm_connection", std::string(R"({"provider":")") + provider + "\"}"),
              "null");
  }
  EXPECT_EQ(h.call("warm_connection", "{}"),
            std::unexpected(std::string("invalid args `provider` for command `warm_connection`: "
                                        "command warm_connection missing required key provider")));
  // Resets the plugin presets so later tests do not see "mine".
  llm::replace_plugin_presets({});
  EXPECT_EQ(peer.connections(), 0u);
}

// The built-in host is a build constant; with a proxy on 127.0.0.1 the request for it ends there,
// which shows the preset's address and the remote client's proxy handling without leaving the
// machine.
TEST(WarmConnectionCommand, ACloudPresetGoesOutThroughTheRemoteClient) {
  FakeHttpPeer proxy;
  test::ScopedEnv env;
  // Only https_proxy stays set, so the preset's https request has to pass through the fake proxy.
  env.set("https_proxy", proxy.url());
  for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(name);
  auto groq = llm::find_provider("groq");
  ASSERT_TRUE(groq.has_value());
  // Strips the scheme and then any path, leaving the bare host the CONNECT request should name.
  std::string host = groq->base_url.substr(std::string_view("https://").size());
  host = host.substr(0, host.find('/'));

  test::Harness h;
  EXPECT_EQ(h.call("warm_connection", R"({"provider":"groq"})"), "null");
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  // Port 443 follows from the preset URL's https scheme.
  EXPECT_EQ(requests[0].target, host + ":443");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

}  // namespace
}  // namespace tolm::assist

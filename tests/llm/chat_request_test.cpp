/*
 * Exercises stream_chat_completion against FakeHttpPeer, a local HTTP server that answers each
 * request with the next scripted Reply pushed into it and records what it received. Each test
 * pushes replies, opens a stream through a client from new_llm_client and pulls items with
 * drain(). It then checks the items, the stream's end state, the errors' text and kind, and the
 * requests and connections the peer saw. Replies can be cut into delayed chunks, held behind a
 * gate, dropped or left hanging, and this is how timing, reuse and cancellation are driven.
 */
#include <gtest/gtest.h>

#include <thread>

#include "llm/llm_client.h"
#include "llm/openai_compatible.h"
#include "tests/support/http/fake_http.h"
#include "tests/support/key_spellings.h"
#include "tests/support/temp_dir.h"

namespace tolm::llm {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpPeer;
using test::Reply;

// Wraps text as one streamed delta in the chat-completions JSON shape; the text is inserted
// unescaped, so it must hold no quote or backslash.
std::string content(const std::string& text) {
  return R"({"choices":[{"delta":{"content":")" + text + R"("},"finish_reason":null}]})";
}

// next() yields nothing at the end, otherwise a piece or an error; errors become "error: " plus
// their display text, so one vector compares both. The 10000 bound turns a stream that never ends
// into a failure rather than a hung test.
std::vector<std::string> drain(ChatStream& stream) {
  std::vector<std::string> items;
  for (int guard = 0; guard < 10000; ++guard) {
    auto item = stream.next();
    if (!item) return items;
    items.push_back(*item ? **item : "error: " + item->error().display());
  }
  ADD_FAILURE() << "stream did not end";
  return items;
}

ChatRequest simple_request() {
  return {.model = "m", .messages = {{"system", "S"}, {"user", "hello"}}, .temperature = 0.4f};
}

LlmClient local_to(const FakeHttpPeer& peer, std::optional<std::string> key = std::nullopt) {
  // The final true picks the shared local client, as PicksTheSharedClientByLocality checks;
  // "local" is only the label.
  return new_llm_client(peer.url("/v1/"), std::move(key), "local", true);
}

TEST(LlmClient, PicksTheSharedClientByLocality) {
  auto a = new_llm_client("http://x/v1", std::nullopt, "OpenAI-compatible", true);
  auto b = new_llm_client("http://y/v1", "k", "digest", true);
  auto c = new_llm_client("https://z/v1", "k", "OpenAI-compatible", false);
  // a and b share one client though their label and key differ: only the last argument chooses it.
  EXPECT_EQ(a.http, b.http);
  EXPECT_EQ(a.http, http::local_client());
  EXPECT_EQ(c.http, http::remote_client());
  EXPECT_EQ(b.label, "digest");
  EXPECT_EQ(b.api_key, "k");
  EXPECT_TRUE(a.local);
  EXPECT_FALSE(c.local);
}

TEST(ChatRequest, StreamsPiecesWithAnyLineEnding) {
  struct {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"lf",
       {"data: " + content("Hel") + "\n\n", "data: " + content("lo") + "\n\n", "data: [DONE]\n\n"}},
      {"crlf",
       {"data: " + content("Hel") + "\r\n\r\n", "data: " + content("lo") + "\r\n\r\n",
        "data: [DONE]\r\n\r\n"}},
      {"no done", {"data: " + content("Hel") + "\n\n", "data: " + content("lo") + "\n\n"}},
  };
  FakeHttpPeer peer;
  auto client = local_to(peer);
  for (const auto& c : cases) {
    Reply reply;
    // Each piece is written 5 ms after the one before, so pieces arrive in separate reads; one
    // peer serves all three cases, with one pushed reply per request.
    for (const auto& p : c.pieces) reply.chunks.push_back({p, 5ms});
    peer.push(reply);
    auto stream = stream_chat_completion(client, simple_request());
    ASSERT_TRUE(stream) << c.name << ": " << stream.error().display();
    EXPECT_EQ(drain(*stream), (std::vector<std::string>{"Hel", "lo"})) << c.name;
    // Once the stream has ended, its size_hint upper bound is 0; in the "no done" case the end of
    // the body alone ends it.
    EXPECT_EQ(stream->size_hint().second, 0u);
  }
}

TEST(ChatRequest, CharacterSplitAcrossWritesArrivesWhole) {
  FakeHttpPeer peer;
  std::string line = "data: " + content("a\u2014b") + "\n\n";
  // find gives the first of the dash's three UTF-8 bytes, so +1 cuts after one byte and the other
  // two arrive 30 ms later; the piece must still come out whole.
  auto cut = line.find("\u2014") + 1;  // inside the three bytes
  Reply reply;
  reply.chunks = {{line.substr(0, cut)}, {line.substr(cut), 30ms}};
  peer.push(reply);
  auto stream = stream_chat_completion(local_to(peer), simple_request());
  ASSERT_TRUE(stream);
  EXPECT_EQ(drain(*stream), (std::vector<std::string>{"a\u2014b"}));
}

// The connection closed in the middle of the body: what came of the answer is handed on and the
// stream says it broke off; with nothing of the answer yet, one error in plain words and no
// fallback to the reasoning.
TEST(ChatRequest, CloseBeforeTheLastChunkBreaksTheAnswerOffOrFailsIt) {
  FakeHttpPeer peer;
  Reply reply;
  reply.chunks = {{"data: "
                   R"({"choices":[{"delta":{"reasoning":"thinking"}}]})"
                   "\n\n"},
                  {"data: " + content("Hel") + "\n\n"}};
  reply.end = Reply::End::Drop;
  peer.push(reply);
  auto stream = stream_chat_completion(local_to(peer), simple_request());
  ASSERT_TRUE(stream);
  auto items = drain(*stream);
  // The reasoning chunk shows up as an empty piece, not as text; only the content chunk becomes
  // "Hel".
  EXPECT_EQ(items, (std::vector<std::string>{"", "Hel"}));
  EXPECT_TRUE(stream->broke_off());
  EXPECT_FALSE(stream->next());
  // After a break-off, next() keeps returning nothing and size_hint is {0, 0}.
  EXPECT_EQ(stream->size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{0, 0}));

  // Reasoning only, then the drop: still no fallback text.
  Reply only;
  only.chunks = {
      {"data: "
       R"({"choices":[{"delta":{"reasoning":"thinking"}}]})"
       "\n\n"}};
  only.end = Reply::End::Drop;
  peer.push(only);
  auto s2 = stream_chat_completion(local_to(peer), simple_request());
  ASSERT_TRUE(s2);
  auto items2 = drain(*s2);
  // With no answer text yet, the stream yields one error and no reasoning; broke_off() stays
  // false, so it marks only an answer already partly handed on.
  EXPECT_EQ(items2, (std::vector<std::string>{
                        "", "error: provider error: " + std::string(kBrokeOffBeforeAnswer)}));
  EXPECT_FALSE(s2->broke_off());
}

TEST(ChatRequest, ReasoningOutOfBudget) {
  FakeHttpPeer peer;
  Reply reply;
  std::string joined;
  // Sixty reasoning-only chunks, the last with finish_reason "length", model an answer that spent
  // its whole budget on reasoning.
  for (int i = 0; i < 60; ++i) {
    std::string piece = "r" + std::to_string(i) + " ";
    joined += piece;
    std::string finish = i == 59 ? R"("length")" : "null";
    reply.chunks.push_back({"data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"" + piece +
                            "\"},\"finish_reason\":" + finish + "}]}\n\n"});
  }
  reply.chunks.push_back({"data: [DONE]\n\n"});
  peer.push(reply);
  auto stream = stream_chat_completion(local_to(peer), simple_request());
  ASSERT_TRUE(stream);
  testing::internal::CaptureStderr();
  auto items = drain(*stream);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(items,
            (std::vector<std::string>{"", "", "", std::string(kBudgetMarker) + "\n\n" + joined}));
  // The diagnostic is written to stderr exactly once, with its prefix and a newline.
  EXPECT_EQ(err, "tavik llm: " + std::string(kLengthDiagnostic) + "\n");
}

TEST(ChatRequest, RequestOnTheWire) {
  FakeHttpPeer peer;
  // Two replies for the two requests below, one sent without a key and one with a key.
  peer.push(Reply::sse({"[DONE]"}));
  peer.push(Reply::sse({"[DONE]"}));
  auto request = simple_request();
  // The body is built once and must match, byte for byte, what both requests carry: message fields
  // come out in alphabetical order, and stream, temperature and the token budget follow the
  // messages.
  std::string expected_body = build_chat_body(request, peer.url("/v1/"));
  EXPECT_EQ(
      expected_body,
      R"({"model":"m","messages":[{"content":"S","role":"system"},{"content":"hello","role":"user"}],)"
      R"("stream":true,"temperature":0.4,"max_completion_tokens":32768})");

  auto without_key = stream_chat_completion(local_to(peer), request);
  ASSERT_TRUE(without_key);
  drain(*without_key);
  auto with_key = stream_chat_completion(local_to(peer, "sk-1 2"), request);
  ASSERT_TRUE(with_key);
  drain(*with_key);

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/v1/chat/completions");
    EXPECT_EQ(q.body, expected_body);
    EXPECT_EQ(q.header("content-type"), "application/json");
    EXPECT_EQ(q.header("accept"), "*/*");
    EXPECT_EQ(q.header_count("user-agent"), 0u);
    EXPECT_EQ(q.header_count("expect"), 0u);
  }
  EXPECT_EQ(reqs[0].header_count("authorization"), 0u);
  // The key goes into the header unchanged, space included; with no key there is no authorization
  // header at all.
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer sk-1 2");
}

TEST(ChatRequest, GroqHostGetsItsBudget) {
  FakeHttpPeer peer;
  peer.push(Reply::sse({"[DONE]"}));
  // The host name anywhere in the address counts, as for a plug-in that names it.
  auto client =
      new_llm_client(peer.url("/" + configured_hosts().groq + "/openai/v1"), "k", "t", true);
  ChatRequest request{
      .model = "m",
      .messages = {{"system", std::string(400, 's')}, {"user", std::string(200, 'u')}}};
  auto stream = stream_chat_completion(client, request);
  ASSERT_TRUE(stream);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/" + configured_hosts().groq + "/openai/v1/chat/completions");
  // The request sets no temperature, so max_completion_tokens follows stream directly; the stream
  // is opened but never drained, because only the request is checked.
  EXPECT_NE(reqs[0].body.find(R"("stream":true,"max_completion_tokens":7100})"), std::string::npos)
      << reqs[0].body;
}

TEST(ChatRequest, StatusErrors) {
  // The server's reason phrase is replaced by the standard one and an unknown code gets a
  // placeholder. Retry-After is shown when given in seconds, whole or fractional, but left out in
  // date form, and invalid UTF-8 becomes U+FFFD.
  struct {
    const char* name;
    Reply reply;
    const char* display;
    std::uint16_t status;
  } cases[] = {
      {"429 with hint", Reply::text(429, "Slow Down", "B", {{"Retry-After", "7"}}),
       "provider error: HTTP 429 Too Many Requests (retry-after: 7s): B", 429},
      {"401 empty", Reply::text(401, "Who Are You", ""),
       "provider error: HTTP 401 Unauthorized: ", 401},
      {"fractional hint", Reply::text(503, "Busy", "x", {{"Retry-After", "1.5"}}),
       "provider error: HTTP 503 Service Unavailable (retry-after: 1.5s): x", 503},
      {"date hint",
       Reply::text(429, "Busy", "x", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       "provider error: HTTP 429 Too Many Requests: x", 429},
      {"unknown code", Reply::text(599, "Odd", "{\"e\":1}"),
       "provider error: HTTP 599 <unknown status code>: {\"e\":1}", 599},
      {"invalid utf-8 body", Reply::text(500, "E", "a\xff"),
       "provider error: HTTP 500 Internal Server Error: a\uFFFD", 500},
  };
  FakeHttpPeer peer;
  for (auto& c : cases) {
    peer.push(c.reply);
    auto r = stream_chat_completion(local_to(peer), simple_request());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
    // Every status failure is a Provider error that carries its status.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Provider);
    EXPECT_EQ(r.error().http_status(), c.status) << c.name;
  }
}

TEST(ChatRequest, AKeyQuotedInAnErrorIsHidden) {
  const std::string key = "sk-live-0123456789abcdef";
  FakeHttpPeer peer;
  peer.push(Reply::text(401, "No", R"({"error":"Incorrect API key provided: )" + key + R"("})"));
  auto r = stream_chat_completion(local_to(peer, key), simple_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            R"(provider error: HTTP 401 Unauthorized: {"error":"Incorrect API key provided: )"
            R"([key hidden]"})");
  // Cut at the size limit inside the key: its start is hidden too.
  peer.push(Reply::text(500, "E", std::string(kMaxErrorBody - 7, 'z') + key));
  r = stream_chat_completion(local_to(peer, key), simple_request());
  ASSERT_FALSE(r);
  // text() is display() without the "provider error: " prefix.
  EXPECT_EQ(r.error().text(), "HTTP 500 Internal Server Error: " +
                                  std::string(kMaxErrorBody - 7, 'z') + "[key hidden]");
}

// However the provider spells the key it quotes, in an error body or in an error sent inside a
// stream that opened, none of it is shown.
TEST(ChatRequest, AKeyQuotedInAnySpellingIsHidden) {
  FakeHttpPeer peer;
  const std::string key = test::kSpelledKey;
  // Each spelling is tried twice: in a 401 body, and as an error event inside a stream that has
  // already yielded "a".
  for (const auto& spelling : test::key_spellings()) {
    const std::string quoted = "Incorrect API key provided: " + spelling.text;
    peer.push(Reply::text(401, "No", R"({"error":{"message":")" + quoted + R"("}})"));
    auto r = stream_chat_completion(local_to(peer, key), simple_request());
    ASSERT_FALSE(r) << spelling.name;
    EXPECT_EQ(r.error().display(),
              "provider error: HTTP 401 Unauthorized: "
              R"({"error":{"message":"Incorrect API key provided: )"
              R"([key hidden]"}})")
        << spelling.name;

    Reply in_stream;
    in_stream.chunks = {{"data: " + content("a") + "\n\n"},
                        {R"(data: {"error":{"message":")" + quoted + "\"}}\n\n"},
                        {"data: [DONE]\n\n"}};
    peer.push(in_stream);
    auto opened = stream_chat_completion(local_to(peer, key), simple_request());
    ASSERT_TRUE(opened) << spelling.name;
    // The error event ends the stream: the [DONE] after it gives no further item.
    EXPECT_EQ(drain(*opened),
              (std::vector<std::string>{
                  "a", "error: provider error: Incorrect API key provided: [key hidden]"}))
        << spelling.name;
  }
}

TEST(ChatRequest, ErrorBodyIsCutAt64KiB) {
  FakeHttpPeer peer;
  peer.push(Reply::text(500, "E", std::string(kMaxErrorBody + 5000, 'z')));
  auto r = stream_chat_completion(local_to(peer), simple_request());
  ASSERT_FALSE(r);
  // The body is kMaxErrorBody + 5000 bytes, and exactly kMaxErrorBody of them are kept.
  EXPECT_EQ(r.error().text(), "HTTP 500 Internal Server Error: " + std::string(kMaxErrorBody, 'z'));
}

TEST(ChatRequest, ReturnsAtTheHeadersBeforeAnyBody) {
  FakeHttpPeer peer;
  Reply reply;
  reply.chunks = {{"data: " + content("late") + "\n\n", 0ms, /*wait_gate=*/true}};
  peer.push(reply);
  auto stream = stream_chat_completion(local_to(peer), simple_request());
  // The body is held back until the gate opens, so getting here means we did not wait for it.
  ASSERT_TRUE(stream);
  // Opening the gate releases the held chunk, which the stream then reads as usual.
  peer.open_gate();
  EXPECT_EQ(drain(*stream), (std::vector<std::string>{"late"}));
}

TEST(ChatRequest, DroppingTheStreamClosesTheConnection) {
  FakeHttpPeer peer;
  Reply reply;
  reply.chunks = {{"data: " + content("one") + "\n\n"}};
  // Hang keeps the body open with no [DONE], so only dropping the stream can end the connection.
  reply.end = Reply::End::Hang;
  peer.push(reply);
  {
    auto stream = stream_chat_completion(local_to(peer), simple_request());
    ASSERT_TRUE(stream);
    auto first = stream->next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "one");
  }
  // The stream's destructor at the end of the block must close the connection; the peer waits up
  // to 5 s to see it.
  EXPECT_TRUE(peer.wait_for_client_close(1, 5s));
}

TEST(ChatRequest, StopEndsAWaitingStream) {
  FakeHttpPeer peer;
  Reply reply;
  reply.end = Reply::End::Hang;
  peer.push(reply);
  auto stream = stream_chat_completion(local_to(peer), simple_request());
  ASSERT_TRUE(stream);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // next() blocks on the hanging body until the other thread requests a stop after 50 ms.
  auto item = stream->next(stop.get_token());
  stopper.join();
  ASSERT_TRUE(item);
  // A stop yields one error item; after it the stream is finished and its connection closed.
  EXPECT_FALSE(*item);
  EXPECT_FALSE(stream->next());
  EXPECT_TRUE(peer.wait_for_client_close(1, 5s));
}

TEST(ChatRequest, LocalClientReusesOneConnection) {
  FakeHttpPeer peer;
  peer.push(Reply::sse({content("a"), "[DONE]"}));
  peer.push(Reply::sse({content("b"), "[DONE]"}));
  auto client = local_to(peer);
  for (const char* expected : {"a", "b"}) {
    auto stream = stream_chat_completion(client, simple_request());
    ASSERT_TRUE(stream);
    EXPECT_EQ(drain(*stream), (std::vector<std::string>{expected}));
  }
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  // Two answers in turn on the same client: both requests arrive on one connection, and the peer
  // accepted only one.
  EXPECT_EQ(peer.connections(), 1u);
}

// Servers end the body a little after "[DONE]"; the stream reads that rest so the connection
// goes back to the pool and the next answer skips the handshake.
TEST(ChatRequest, AnswersInARowShareOneConnectionWhenTheBodyEndsLate) {
  FakeHttpPeer peer;
  for (int i = 0; i < 5; ++i) {
    Reply r = Reply::sse({content(std::to_string(i)), "[DONE]"});
    r.chunks.push_back({.bytes = "", .delay = 30ms});  // the end of the body, a moment later
    peer.push(r);
  }
  auto client = local_to(peer);
  for (int i = 0; i < 5; ++i) {
    auto stream = stream_chat_completion(client, simple_request());
    ASSERT_TRUE(stream);
    EXPECT_EQ(drain(*stream), (std::vector<std::string>{std::to_string(i)}));
  }
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // All five requests ride connection 1, even though each body ends 30 ms after [DONE].
  for (const auto& r : reqs) EXPECT_EQ(r.connection, 1u);
  EXPECT_EQ(peer.connections(), 1u);
}

// The end of an answer is reported as soon as "[DONE]" is read, with the body still open; its
// rest is read when the stream is released, so the connection serves the next answer.
TEST(ChatRequest, EndIsReportedBeforeTheBodyEndsAndItsConnectionServesTheNextAnswer) {
  FakeHttpPeer peer;
  Reply held = Reply::sse({content("a"), "[DONE]"});
  held.chunks.push_back(
      {.bytes = "", .wait_gate = true});  // the end of the body waits for the gate
  peer.push(held);
  peer.push(Reply::sse({content("b"), "[DONE]"}));
  auto client = local_to(peer);
  {
    auto stream = stream_chat_completion(client, simple_request());
    ASSERT_TRUE(stream);
    // drain returns while the end of the body is still held back, which shows the end is reported
    // at [DONE].
    EXPECT_EQ(drain(*stream), (std::vector<std::string>{"a"}));
    peer.open_gate();
    // Waits until the peer has written the whole first reply; the stream is then released at the
    // end of the block, which reads the rest and frees the connection.
    ASSERT_TRUE(peer.wait_for_replies_ended(1, 10s));
  }
  auto stream = stream_chat_completion(client, simple_request());
  ASSERT_TRUE(stream);
  EXPECT_EQ(drain(*stream), (std::vector<std::string>{"b"}));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second answer comes on the first connection.
  EXPECT_EQ(reqs[1].connection, 1u);
  EXPECT_EQ(peer.connections(), 1u);
}

// A body that never ends after "[DONE]" is read only for the short bound once the stream is
// released; then the connection is given up.
TEST(ChatRequest, BodyLeftOpenAfterDoneIsGivenUp) {
  FakeHttpPeer peer;
  Reply r = Reply::sse({content("x"), "[DONE]"});
  r.end = Reply::End::Hang;
  peer.push(r);
  {
    auto stream = stream_chat_completion(local_to(peer), simple_request());
    ASSERT_TRUE(stream);
    EXPECT_EQ(drain(*stream), (std::vector<std::string>{"x"}));
  }
  // On release the hanging body gets only a bounded read and is then closed; 5 s is the peer's
  // wait, not that bound.
  EXPECT_TRUE(peer.wait_for_client_close(1, 5s));
}

TEST(ChatRequest, RemoteGoesThroughTheProxyLocalGoesDirect) {
  FakeHttpPeer proxy, direct;
  proxy.push(Reply::sse({content("via proxy"), "[DONE]"}));
  direct.push(Reply::sse({content("direct"), "[DONE]"}));
  test::ScopedEnv env;
  // The no_proxy variables are cleared so that nothing exempts the remote host from http_proxy.
  env.set("http_proxy", proxy.url());
  env.unset("no_proxy");
  env.unset("NO_PROXY");

  auto remote = new_llm_client("http://tolm-test.invalid/v1", "k", "OpenAI-compatible", false);
  auto via = stream_chat_completion(remote, simple_request());
  ASSERT_TRUE(via) << via.error().display();
  EXPECT_EQ(drain(*via), (std::vector<std::string>{"via proxy"}));
  ASSERT_EQ(proxy.requests().size(), 1u);
  // Through the proxy, the request line carries the full address rather than a path.
  EXPECT_EQ(proxy.requests()[0].target, "http://tolm-test.invalid/v1/chat/completions");

  auto local = stream_chat_completion(local_to(direct), simple_request());
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ(drain(*local), (std::vector<std::string>{"direct"}));
  EXPECT_EQ(direct.requests().size(), 1u);
  // The local client went direct: the proxy saw no second request.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(ChatRequest, KeyWithControlCharactersIsRefusedBeforeAnyIo) {
  FakeHttpPeer peer;
  for (const std::string& key :
       std::vector<std::string>{"SECRET\r\nX-Evil: y", "SECRET\n", std::string("SECRET\0", 7),
                                "SECRET\x01", "SECRET\x7f"}) {
    auto r = stream_chat_completion(local_to(peer, key), simple_request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Provider);
    EXPECT_EQ(r.error().http_status(), std::nullopt);
    // The error text must not echo any part of the key.
    EXPECT_EQ(r.error().display().find("SECRET"), std::string::npos) << "key echoed";
  }
  // Refusal happens before connecting: the peer saw no connection at all.
  EXPECT_EQ(peer.connections(), 0u);
}

TEST(ChatRequest, TransportFailures) {
  // An empty address and a refused connection both fail as provider errors without a status.
  for (const char* base : {"", "http://127.0.0.1:1/v1"}) {
    auto client = new_llm_client(base, std::nullopt, "OpenAI-compatible", true);
    auto r = stream_chat_completion(client, simple_request());
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Provider);
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_EQ(r.error().http_status(), std::nullopt);
  }
}

}  // namespace
}  // namespace tolm::llm

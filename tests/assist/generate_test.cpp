#include "assist/generate.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "assist/hedge.h"
#include "tests/assist/assist_peer.h"
#include "tests/support/recording_sink.h"

namespace tolm::assist {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using test::RecordedEvent;

class GenerateTest : public ::testing::Test {
 protected:
  GenerateTest() {
    args.question = "Why?";
    args.mode = BackendMode::Cloud;
    args.cloud_provider = "alpha";
    args.local_base_url = "http://127.0.0.1:9/v1";  // never reached unless a test says so
    args.local_fast_model = "fast";
    args.local_deep_model = "deep";
  }

  ProviderDirectory directory() { return table_directory(presets, {keys.begin(), keys.end()}); }

  Result<std::string> generate(const AssistArgs& a, std::stop_token stop = {}) {
    GenerateEnv env{state, sink, "main", directory(), [this](DigestJob job) {
                      std::lock_guard lock(mu);
                      digests.push_back(std::move(job));
                    }};
    return generate_answer(a, env, stop);
  }

  std::vector<std::string> names() const { return sink.names(); }
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : sink.events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::string tokens() const {
    std::string out;
    for (const auto& e : named("assist-token"))
      out += json::Json::parse(e.payload).get<std::string>();
    return out;
  }

  std::shared_ptr<AnswerState> state = std::make_shared<AnswerState>();
  test::RecordingSink sink;
  std::vector<llm::ProviderPreset> presets;
  std::map<std::string, llm::KeyList> keys;
  std::mutex mu;
  std::vector<DigestJob> digests;
  AssistArgs args;
};

using Ms = std::chrono::milliseconds;
Ms between(ChatPeer::Clock::time_point a, ChatPeer::Clock::time_point b) {
  return std::chrono::duration_cast<Ms>(b - a);
}

TEST_F(GenerateTest, BackupStartedAfterTheStaggerWinsAndThePrimaryIsClosed) {
  // The primary answers only after the test, so the backup wins however slowly it opens; the
  // backup answers once the primary's request is in, so there is a connection to see closed.
  ChatPeer slow([](auto&, auto) {
    Reply r = answer_reply({"slow"});
    r.delay_before_status = 600s;
    return r;
  });
  ChatPeer fast([&slow](auto&, auto) {
    if (!slow.peer().wait_for_requests(1, 30s)) return status_reply(500, {}, "no primary");
    return answer_reply({"fast answer"});
  });
  presets = {slow.preset("alpha"), fast.preset("beta")};
  args.cloud_backups = {{"beta", ""}};
  // The stagger counts from the primary's start, which comes after this; the primary's request
  // may reach its server late on a busy machine, so its arrival is no base to measure from.
  const auto before = ChatPeer::Clock::now();
  auto r = generate(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "fast answer");
  ASSERT_EQ(slow.arrivals().size(), 1u);
  ASSERT_EQ(fast.arrivals().size(), 1u);
  EXPECT_GE(between(before, fast.arrivals()[0]), kStagger);
  EXPECT_EQ(named("assist-started").at(0).payload,
            R"({"backend":"cloud","provider":"beta","model":"beta-model","question":"Why?"})");
  // The loser's exchange is abandoned: its connection is closed by us.
  EXPECT_TRUE(slow.peer().wait_for_client_close(1, 10s));
}

TEST_F(GenerateTest, AFailedStartHandsOverAtOnce) {
  // Bare requests stagger by an hour: only the failure can start the second attempt.
  ChatPeer failing([](auto&, auto) {
    Reply r = status_reply(503);
    r.delay_before_status = 300ms;
    return r;
  });
  ChatPeer good([](auto&, auto) { return answer_reply({"ok"}); });
  presets = {failing.preset("alpha"), good.preset("beta")};
  args.cloud_backups = {{"beta", ""}};
  args.bare = true;
  auto pending = std::async(std::launch::async, [&] { return generate(args); });
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "ok");
}

TEST_F(GenerateTest, RateLimitRetriedOnceByTheStatusAndItsDelay) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::size_t requests;
    bool answered;
  };
  auto limited = [](std::string after) { return status_reply(429, {{"Retry-After", after}}); };
  const std::vector<Case> cases = {
      {"retried after the wait", {limited("0.2"), answer_reply({"ok"})}, 2, true},
      {"retried once only", {limited("0.2"), limited("0.2"), answer_reply({"ok"})}, 2, false},
      {"too long to wait", {limited("45"), answer_reply({"ok"})}, 1, false},
      {"no delay given", {status_reply(429), answer_reply({"ok"})}, 1, false},
      // Only the status counts, not a "429" in some other error's text.
      {"other status",
       {status_reply(500, {}, "error 429 (retry-after: 0.1s)"), answer_reply({"ok"})},
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChatPeer peer(
        [&](auto&, std::size_t i) { return c.replies.at(std::min(i, c.replies.size() - 1)); });
    presets = {peer.preset("alpha")};
    args.cloud_only = true;
    auto r = generate(args);
    EXPECT_EQ(r.has_value(), c.answered) << (r ? *r : r.error().display());
    ASSERT_EQ(peer.arrivals().size(), c.requests);
    if (c.requests == 2) {
      EXPECT_GE(between(peer.arrivals()[0], peer.arrivals()[1]), 500ms);
    }
    state->answer_cache.lock().value()->clear();
  }
}

TEST_F(GenerateTest, KeysRotateAcrossRequestsAndFailuresAreListed) {
  ChatPeer peer([](auto&, auto) { return status_reply(500, {}, "down"); });
  presets = {peer.preset("alpha", true)};
  keys["alpha"] = {"k0", "k1", "k2"};
  args.cloud_only = true;
  for (int i = 0; i < 3; ++i) {
    auto r = generate(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "no backend could answer \u2014 alpha: provider error: HTTP 500 Internal Server "
              "Error: down; alpha: provider error: HTTP 500 Internal Server Error: down; alpha: "
              "provider error: HTTP 500 Internal Server Error: down");
  }
  std::vector<std::string> auth;
  for (const auto& req : peer.requests()) auth.push_back(req.header("Authorization").value_or(""));
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer k0", "Bearer k1", "Bearer k2", "Bearer k1",
                                            "Bearer k2", "Bearer k0", "Bearer k2", "Bearer k0",
                                            "Bearer k1"}));
  // One error event per failed request, and nothing else.
  EXPECT_EQ(names(), std::vector<std::string>(3, "assist-error"));
}

TEST_F(GenerateTest, EverythingFailingGivesOneErrorEvent) {
  ChatPeer cloud([](auto&, auto) { return status_reply(500, {}, "down"); });
  ChatPeer local([](auto&, auto) { return status_reply(503, {}, "loading"); });
  presets = {cloud.preset("alpha")};
  args.local_base_url = local.base_url();
  auto r = generate(args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "no backend could answer \u2014 alpha: provider error: HTTP 500 Internal Server "
            "Error: down; local: provider error: HTTP 503 Service Unavailable: loading");
  ASSERT_EQ(names(), std::vector<std::string>{"assist-error"});
  EXPECT_EQ(json::Json::parse(sink.events()[0].payload).get<std::string>(), r.error().display());
  EXPECT_TRUE(state->recent.lock().value()->empty());
}

// A provider that quotes the key it was sent: the page's error line, the command's error and
// the diagnostic lines show it hidden.
TEST_F(GenerateTest, AKeyQuotedInAProviderErrorIsShownNowhere) {
  const std::string key = "sk-or-v1-0123456789abcdef0123";
  ChatPeer peer([&](auto&, auto) {
    return status_reply(401, {}, R"({"error":{"message":"Incorrect API key: )" + key + R"("}})");
  });
  presets = {peer.preset("alpha", true)};
  keys["alpha"] = {key};
  args.cloud_only = true;
  ::testing::internal::CaptureStderr();
  auto r = generate(args);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "no backend could answer \u2014 alpha: provider error: HTTP 401 Unauthorized: "
            R"({"error":{"message":"Incorrect API key: [key hidden]"}})");
  ASSERT_EQ(names(), std::vector<std::string>{"assist-error"});
  EXPECT_EQ(json::Json::parse(sink.events()[0].payload).get<std::string>(), r.error().display());
  EXPECT_NE(log.find("[key hidden]"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

// A provider that opens its stream and then reports a failure in it (over quota, say): that
// attempt fails as a failed start does, with the provider's message and the key hidden, and the
// next backend answers.
TEST_F(GenerateTest, AnErrorInAnOpenedStreamHandsOverToTheNextBackend) {
  const std::string key = "sk-or-v1-0123456789abcdef0123";
  ChatPeer quota([&](auto&, auto) {
    return Reply::sse({R"({"error":{"message":"You exceeded your current quota (key )" + key +
                           R"j()","type":"insufficient_quota"}})j",
                       "[DONE]"});
  });
  ChatPeer good([](auto&, auto) { return answer_reply({"ok"}); });
  presets = {quota.preset("alpha", true), good.preset("beta")};
  keys["alpha"] = {key};
  args.cloud_backups = {{"beta", ""}};
  // Bare requests stagger by an hour: only the failure can start the second attempt.
  args.bare = true;
  ::testing::internal::CaptureStderr();
  auto r = generate(args);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "ok");
  ASSERT_EQ(named("assist-started").size(), 1u);
  EXPECT_EQ(named("assist-started")[0].payload,
            R"({"backend":"cloud","provider":"beta","model":"beta-model","question":"Why?"})");
  EXPECT_NE(log.find("alpha failed to start: provider error: You exceeded your current quota "
                     "(key [key hidden])"),
            std::string::npos)
      << log;

  // Alone, it fails the request as any failed start does.
  sink.clear();
  args.question = "Why not?";  // not the answer just cached
  args.cloud_backups.clear();
  args.cloud_only = true;
  ::testing::internal::CaptureStderr();
  r = generate(args);
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "no backend could answer \u2014 alpha: provider error: You exceeded your current quota "
            "(key [key hidden])");
  EXPECT_EQ(names(), std::vector<std::string>{"assist-error"});
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

TEST_F(GenerateTest, KeyReadFailureIsOneReasonAmongOthers) {
  ChatPeer local([](auto&, auto) { return answer_reply({"local answer"}); });
  presets = {local.preset("alpha", true)};
  args.local_base_url = local.base_url();
  GenerateEnv env{state, sink, "main", directory(), {}};
  env.providers.read_keys = [](std::string_view) -> Result<llm::KeyList> {
    return fail("credential store timed out");
  };
  auto r = generate_answer(args, env, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "local answer");

  args.cloud_only = true;  // nothing else to try
  r = generate_answer(args, env, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "no backend could answer \u2014 alpha: credential store timed out");
}

TEST_F(GenerateTest, LocalModeReadsNoKeys) {
  ChatPeer local([](auto&, auto) { return answer_reply({"here"}); });
  presets = {local.preset("alpha", true)};
  args.mode = BackendMode::Local;
  args.local_base_url = local.base_url();
  GenerateEnv env{state, sink, "main", directory(),
                  [this](DigestJob job) { digests.push_back(std::move(job)); }};
  bool read = false;
  env.providers.read_keys = [&](std::string_view) -> Result<llm::KeyList> {
    read = true;
    return llm::KeyList{"k"};
  };
  auto r = generate_answer(args, env, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(read);
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_TRUE(digests[0].local_only);
  EXPECT_EQ(json::Json::parse(local.requests().at(0).body)["model"], "fast");
}

TEST_F(GenerateTest, StreamsAndCompletesThenServesTheCache) {
  ChatPeer peer([](auto&, auto) { return answer_reply({"NEW", "\n\nHello", " world"}); });
  presets = {peer.preset("alpha")};
  args.conversation = {{"Earlier?", "Yes."}};  // the reply-mode rules go out with history
  auto r = generate(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Hello world");
  const std::vector<RecordedEvent> expected{
      {"assist-started", "",
       R"({"backend":"cloud","provider":"alpha","model":"alpha-model","question":"Why?"})"},
      {"assist-mode", "", R"("new")"},
      {"assist-token", "", R"("Hello")"},
      {"assist-token", "", R"(" world")"},
  };
  auto events = sink.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::vector<RecordedEvent>(events.begin(), events.begin() + 4), expected);
  EXPECT_EQ(events[4].name, "assist-done");
  auto done = json::Json::parse(events[4].payload);
  EXPECT_EQ(done["backend"], "cloud");
  EXPECT_EQ(state->answer_latencies.get().size(), 1u);
  EXPECT_EQ(state->answer_latencies.get()[0], done["latency_ms"].get<std::uint64_t>());
  EXPECT_EQ(*state->recent.lock().value(),
            (std::vector<assist::Exchange>{{"Why?", "Hello world"}}));
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0].answer, "Hello world");
  EXPECT_FALSE(digests[0].local_only);

  sink.clear();
  r = generate(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Hello world");
  EXPECT_EQ(peer.requests().size(), 1u);  // no backend asked
  const std::vector<RecordedEvent> hit{
      {"assist-started", "",
       R"({"backend":"cache","provider":"alpha","model":"alpha-model","question":"Why?"})"},
      {"assist-token", "", R"("Hello world")"},
      {"assist-done", "",
       R"({"latency_ms":0,"backend":"cache","provider":"alpha","model":"alpha-model","question":"Why?"})"},
  };
  EXPECT_EQ(sink.events(), hit);
  EXPECT_EQ(digests.size(), 1u);
  EXPECT_EQ(state->answer_latencies.get().size(), 1u);

  // The same words as a problem-solving request are not the same request.
  args.bare = true;
  r = generate(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(GenerateTest, SpeculativeNeitherReadsNorWritesTheCache) {
  ChatPeer peer([](auto&, auto) { return answer_reply({"guess"}); });
  presets = {peer.preset("alpha")};
  args.speculative = true;
  for (int i = 0; i < 2; ++i) {
    auto r = generate(args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "guess");
  }
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(state->answer_cache.lock().value()->empty());
  EXPECT_TRUE(state->recent.lock().value()->empty());
  EXPECT_TRUE(digests.empty());
}

TEST_F(GenerateTest, StopEndsAStalledStreamWithItsNote) {
  ChatPeer peer([](auto&, auto) {
    Reply r = answer_reply({"Hello", " never"});
    r.chunks[1].wait_gate = true;  // the model goes quiet after the first piece
    return r;
  });
  presets = {peer.preset("alpha")};
  auto pending = std::async(std::launch::async, [&] { return generate(args); });
  ASSERT_TRUE(sink.wait_for("assist-token", 30s));
  state->cancel.cancel();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  peer.peer().open_gate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Hello");
  EXPECT_EQ(tokens(), "Hello\n\n*(stopped)*");
  EXPECT_EQ(names().back(), "assist-done");
  EXPECT_TRUE(state->answer_cache.lock().value()->empty());
  EXPECT_TRUE(state->recent.lock().value()->empty());
  EXPECT_TRUE(digests.empty());

  // A Stop pressed while nothing streams does not touch the next answer.
  sink.clear();
  ChatPeer next([](auto&, auto) { return answer_reply({"fresh"}); });
  presets = {next.preset("alpha")};
  state->cancel.cancel();
  r = generate(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "fresh");
  EXPECT_EQ(tokens(), "fresh");
}

// A backend that accepts the request and never answers must not hold the user's Stop until its
// start limit runs out; the connection is closed rather than left waiting.
TEST_F(GenerateTest, StopEndsAnAttemptThatNeverOpensItsStream) {
  ChatPeer silent([](auto&, auto) {
    Reply r = answer_reply({"too late"});
    r.delay_before_status = 600s;
    return r;
  });
  // A local server: 90 s to open its stream, far longer than the wait below.
  args.mode = BackendMode::Local;
  args.local_base_url = silent.base_url();
  auto pending = std::async(std::launch::async, [&] { return generate(args); });
  ASSERT_TRUE(silent.peer().wait_for_requests(1, 30s));
  state->cancel.cancel();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "Stop waited for the backend";
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(names(), std::vector<std::string>{"assist-done"});
  auto done = json::Json::parse(named("assist-done").at(0).payload);
  EXPECT_EQ(done["backend"], "local");
  EXPECT_EQ(done["provider"], "local");
  EXPECT_TRUE(silent.peer().wait_for_client_close(1, 10s));
  EXPECT_TRUE(state->recent.lock().value()->empty());
}

TEST_F(GenerateTest, LongRepliesAreCappedOutsideBareMode) {
  ChatPeer peer([](auto&, auto) {
    return answer_reply(std::vector<std::string>(25, std::string(1000, 'x')));
  });
  presets = {peer.preset("alpha")};
  auto r = generate(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 20000u);  // the piece that crossed 20,000 bytes was sent up to them
  EXPECT_EQ(tokens(),
            std::string(20000, 'x') + "\n\n*(capped \u2014 answer hit the length ceiling)*");
  EXPECT_TRUE(state->recent.lock().value()->empty());

  sink.clear();
  args.bare = true;
  r = generate(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 25000u);
  EXPECT_EQ(tokens(), std::string(25000, 'x'));

  // Bare replies have no ceiling, but a line longer than the stream holds ends them all the
  // same: with the text it held and the note.
  ChatPeer one_line([](auto&, auto) { return answer_reply({std::string(3 << 20, 'y')}); });
  presets = {one_line.preset("alpha")};
  args.question = "And the long one?";  // not the answer just cached
  sink.clear();
  r = generate(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->size(), 1000000u);
  EXPECT_EQ(*r, std::string(r->size(), 'y'));
  EXPECT_EQ(tokens(), *r + "\n\n*(capped \u2014 answer hit the length ceiling)*");
}

// One piece may hold a whole long reply: it is cut at the ceiling, never inside a character, and
// a code block left open there is closed before the note, which would otherwise show as code.
TEST_F(GenerateTest, ACappedAnswerEndsAtTheCeilingWithItsNoteOutsideCode) {
  const std::string note = "\n\n*(capped \u2014 answer hit the length ceiling)*";
  const std::string e_acute = "\u00e9";  // two bytes
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string shown;  // the answer as sent, before its note
    std::string closing;
  };
  const std::vector<Case> cases = {
      {"one piece past the ceiling", {std::string(900000, 'x')}, std::string(20000, 'x'), ""},
      // A line longer than the stream holds is read as far as it goes.
      {"one line over a mebibyte", {std::string(3 << 20, 'x')}, std::string(20000, 'x'), ""},
      {"a character across the ceiling",
       {std::string(19999, 'x') + e_acute + "tail"},
       std::string(19999, 'x'),
       ""},
      {"in an open fence, mid line",
       {"```python\n", std::string(25000, 'x')},
       "```python\n" + std::string(19990, 'x'),
       "\n```"},
      {"in an open fence of four tildes, at a line end",
       {"~~~~ js\n", std::string(19991, 'y') + "\n", "more"},
       "~~~~ js\n" + std::string(19991, 'y') + "\n",
       "~~~~"},
      {"after a closed fence",
       {"```\ncode\n```\n", std::string(25000, 'z')},
       "```\ncode\n```\n" + std::string(19987, 'z'),
       ""},
      // Only a run of the same mark at least as long, with nothing after it, closes a fence.
      {"in a fence of four backticks holding fences of three",
       {"````markdown\n```python\nprint(1)\n```\n", std::string(25000, 'w')},
       "````markdown\n```python\nprint(1)\n```\n" + std::string(19964, 'w'),
       "\n````"},
      {"after a fence line with text after it",
       {"```\ncode\n``` not a close\n", std::string(25000, 'v')},
       "```\ncode\n``` not a close\n" + std::string(19975, 'v'),
       "\n```"},
      {"in an indented fence, as list items hold them",
       {"1. Run:\n\n   ```sh\n", std::string(25000, 'u')},
       "1. Run:\n\n   ```sh\n" + std::string(19982, 'u'),
       "\n   ```"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    ChatPeer peer([&](auto&, auto) { return answer_reply(c.pieces); });
    presets = {peer.preset("alpha")};
    auto r = generate(args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.shown);
    EXPECT_EQ(tokens(), c.shown + c.closing + note);
  }
}

// How a stream ends early: its connection dropped in a chunked body, or a body closed cleanly
// without its end marker.
struct EarlyEnd {
  const char* name;
  test::Framing framing;
  Reply::End end;
};
const EarlyEnd kEarlyEnds[] = {
    {"connection dropped", test::Framing::Chunked, Reply::End::Drop},
    {"body closed without the end marker", test::Framing::CloseDelimited, Reply::End::Complete},
};

Reply ended_after(std::size_t pieces, const EarlyEnd& how) {
  Reply r = answer_reply({"NEW", "\n\nHalf", " an", " answer", " and the rest"});
  r.chunks.resize(pieces);
  r.framing = how.framing;
  r.end = how.end;
  return r;
}

// The words that came are shown with the cut-short note after them, the done event says so, and
// nothing is kept: no history, no cache (asked again, the backend answers again), no latency.
TEST_F(GenerateTest, AnAnswerWhoseStreamEndsBeforeItsEndMarkerIsMarkedCutShortAndNotKept) {
  for (const auto& how : kEarlyEnds) {
    SCOPED_TRACE(how.name);
    ChatPeer peer([&](auto&, auto) { return ended_after(4, how); });
    presets = {peer.preset("alpha")};
    state = std::make_shared<AnswerState>();
    args.conversation = {{"Earlier?", "Yes."}};
    for (int round = 0; round < 2; ++round) {
      sink.clear();
      ::testing::internal::CaptureStderr();
      auto r = generate(args);
      const std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "Half an answer");
      EXPECT_EQ(tokens(), "Half an answer\n\n*(" + std::string(kCutShortNote) + ")*");
      ASSERT_EQ(named("assist-done").size(), 1u);
      EXPECT_EQ(json::Json::parse(named("assist-done")[0].payload)["cut_short"], true);
      EXPECT_TRUE(named("assist-error").empty());
      EXPECT_EQ(peer.requests().size(), std::size_t(round + 1)) << "served from the cache";
      EXPECT_NE(log.find("stream cut (cut short"), std::string::npos) << log;
    }
    EXPECT_TRUE(state->recent.lock().value()->empty());
    EXPECT_TRUE(state->answer_cache.lock().value()->empty());
    EXPECT_TRUE(state->answer_latencies.get().empty());
    EXPECT_TRUE(digests.empty());
  }
}

// Before any of the answer, an early end fails the attempt: the next backend answers, and alone it
// fails the request in plain words, not the transfer's.
TEST_F(GenerateTest, AStreamThatEndsBeforeAnyAnswerHandsOverToTheNextBackend) {
  for (const auto& how : kEarlyEnds) {
    SCOPED_TRACE(how.name);
    ChatPeer broken([&](auto&, auto) { return ended_after(0, how); });
    ChatPeer good([](auto&, auto) { return answer_reply({"ok"}); });
    presets = {broken.preset("alpha"), good.preset("beta")};
    state = std::make_shared<AnswerState>();
    args.question = "Why?";
    args.cloud_backups = {{"beta", ""}};
    args.cloud_only = false;
    // Bare requests stagger by an hour: only the failure can start the second attempt.
    args.bare = true;
    sink.clear();
    ::testing::internal::CaptureStderr();
    auto r = generate(args);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "ok");
    ASSERT_EQ(named("assist-started").size(), 1u);
    EXPECT_NE(named("assist-started")[0].payload.find(R"("provider":"beta")"), std::string::npos);

    sink.clear();
    args.question = "Why not?";  // not the answer just cached
    args.cloud_backups.clear();
    args.cloud_only = true;
    ::testing::internal::CaptureStderr();
    r = generate(args);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "no backend could answer \u2014 alpha: provider error: " +
                                       std::string(llm::kBrokeOffBeforeAnswer));
    EXPECT_EQ(names(), std::vector<std::string>{"assist-error"});
  }
}

TEST_F(GenerateTest, AnAlreadyGivenAnswerIsSwallowed) {
  ChatPeer peer([](auto&, auto) { return answer_reply({"ANSWERED"}); });
  presets = {peer.preset("alpha")};
  args.conversation = {{"Earlier?", "Yes."}};
  auto r = generate(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(names(), (std::vector<std::string>{"assist-started", "assist-done"}));
  EXPECT_TRUE(state->recent.lock().value()->empty());
  EXPECT_TRUE(digests.empty());

  // Once the page has shown the answer, the word cannot swallow it.
  sink.clear();
  args.delivered = true;
  r = generate(args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");  // nothing but the word came
  EXPECT_EQ(named("assist-mode").at(0).payload, R"("new")");
}

TEST(HedgeTest, FirstOpenWinsAndLateStreamsAreDropped) {
  struct Dropped {
    std::shared_ptr<std::atomic<int>> count;
    explicit Dropped(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
    Dropped(Dropped&& o) noexcept : count(std::exchange(o.count, nullptr)) {}
    ~Dropped() {
      if (count) ++*count;
    }
  };
  auto drops = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  auto released = release.get_future().share();
  const std::vector<std::string> ids{"a", "b", "c"};
  auto out = hedged_start<Dropped>(
      ids,
      [&, released](std::size_t i, std::stop_token stop) -> std::expected<Dropped, AppError> {
        if (i == 0) {
          released.wait();  // opens only after the race is over
          return Dropped(drops);
        }
        if (i == 1) return std::unexpected(AppError::provider("refused"));
        (void)stop;
        return Dropped(drops);
      },
      10ms, {});
  ASSERT_TRUE(out.winner);
  EXPECT_EQ(out.winner->index, 2u);
  EXPECT_EQ(out.errors, std::vector<std::string>{"b: provider error: refused"});
  release.set_value();
  // The first attempt's late stream is released by the hedge, not kept.
  for (int i = 0; i < 2000 && drops->load() < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(drops->load(), 1);
}

}  // namespace
}  // namespace tolm::assist

// The answer commands as the page calls them: the real dispatcher, a real SQLite history, keys in
// memory and fake chat servers on 127.0.0.1 registered as provider plug-ins.
#include <gtest/gtest.h>

#include <future>

#include "llm/keystore.h"
#include "llm/providers.h"
#include "store/sqlite_store.h"
#include "tests/assist/assist_peer.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/memory_key_backend.h"
#include "tests/support/store/result.h"
#include "tests/support/temp_dir.h"

namespace tolm::assist {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using test::RecordedEvent;

// Fixture that drives the real dispatcher. It replaces the plug-in preset list with one entry,
// "alpha", pointing at a fake peer, installs an in-memory key backend, and opens a fresh SQLite
// store inside the temp directory for each test.
class AssistCommandsTest : public ::testing::Test {
 protected:
  AssistCommandsTest()
      : peer_([](const RecordedRequest& r, std::size_t) {
          if (system_message(r).starts_with("You maintain compressed running notes"))
            return answer_reply({"STORIES USED: none yet"});
          return answer_reply({"NEW", "\n\nHello", " world"});
        }) {
    // These are process-wide settings. The destructor clears both, so later tests do not see this
    // peer or this key backend.
    llm::set_key_backend(keys_);
    llm::replace_plugin_presets({peer_.preset("alpha")});
    // Each fixture gets its own database file under dir_, so stored answers never carry over
    // between tests.
    auto opened = store::open_store(dir_.path() / "tavik.db");
    EXPECT_TRUE(opened) << opened.error().display();
    store_ = *opened;
    harness_ = std::make_unique<test::Harness>(store_);
  }
  // Empties the preset list and removes the key backend. The members (harness, store, peer, temp
  // dir) are destroyed after this body runs.
  ~AssistCommandsTest() override {
    llm::replace_plugin_presets({});
    llm::set_key_backend(nullptr);
  }

  // An answer request with history, so the reply-mode rules are sent.
  std::string request(std::string extra = "") const {
    // `extra` is spliced in after the images key and before the closing braces, so anything passed
    // must begin with a comma, e.g. `,"prefetch":true`. An empty cloudModel lets the preset's
    // default, "alpha-model", show up in the events.
    return R"({"args":{"question":"Why?","mode":"cloud","answerMode":null,"localBaseUrl":")" +
           peer_.base_url() +
           R"(","localFastModel":"fast","localDeepModel":"deep","cloudProvider":"alpha",)"
           R"("cloudModel":"","cloudBackups":[],"persona":"","preferDeep":null,)"
           R"("conversation":[{"question":"Earlier?","answer":"Yes."}],"silent":false,)"
           R"("bare":false,"cloudOnly":false,"images":[])" +
           extra + "}}";
  }

  // Reads up to 100 recent answer rows. A failed read is flagged and then counted as zero.
  std::size_t answer_rows() {
    auto rows = test::result(store_->recent_answers(100));
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }

  // Digest requests are detached: wait for the notes they leave.
  std::string wait_for_notes() {
    // Polls 4000 times at 5 ms, about 20 seconds in all. On timeout it returns an empty string, so
    // the caller's equality check fails rather than hangs.
    for (int i = 0; i < 4000; ++i) {
      std::string notes = **harness_->state().digest.lock();
      if (!notes.empty()) return notes;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  // Declared first so it is destroyed last: the store's database file lives inside this directory.
  test::TempDir dir_;
  std::shared_ptr<test::MemoryKeyBackend> keys_ = std::make_shared<test::MemoryKeyBackend>();
  // Built before the constructor body runs, so its URL is ready when the preset and request() read
  // it.
  ChatPeer peer_;
  std::shared_ptr<store::SqliteStore> store_;
  std::unique_ptr<test::Harness> harness_;
};

TEST_F(AssistCommandsTest, GenerateStreamsStoresDigestsAndThenHitsTheCache) {
  auto r = harness_->call("assist_generate", request());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"("Hello world")");
  auto events = harness_->events().events();
  // Five events: started, mode, two tokens, done. Only the done event's name is compared, because
  // its payload carries a measured latency.
  ASSERT_EQ(events.size(), 5u);
  const std::vector<RecordedEvent> opening{
      {"assist-started", "",
       R"({"backend":"cloud","provider":"alpha","model":"alpha-model","question":"Why?"})"},
      {"assist-mode", "", R"("new")"},
      {"assist-token", "", R"("Hello")"},
      {"assist-token", "", R"(" world")"},
  };
  EXPECT_EQ(std::vector<RecordedEvent>(events.begin(), events.begin() + 4), opening);
  EXPECT_EQ(events[4].name, "assist-done");
  EXPECT_EQ(answer_rows(), 1u);

  EXPECT_EQ(wait_for_notes(), "STORIES USED: none yet");
  // The second request the peer saw is the detached digest, sent after the answer completed.
  ASSERT_EQ(peer_.requests().size(), 2u);
  const auto digest_request = peer_.requests()[1];
  EXPECT_TRUE(last_user_message(digest_request).starts_with("NOTES SO FAR:\n(none)"));
  EXPECT_EQ(json::Json::parse(digest_request.body)["model"], "fast");  // no cloud digest key

  harness_->events().clear();
  // The identical request is served from the cache. There is no mode event, one token holds the
  // whole answer, latency is 0 and backend is "cache", and no new row or peer request appears.
  r = harness_->call("assist_generate", request());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"("Hello world")");
  EXPECT_EQ(harness_->events().names(),
            (std::vector<std::string>{"assist-started", "assist-token", "assist-done"}));
  EXPECT_EQ(
      harness_->events().events()[2].payload,
      R"({"latency_ms":0,"backend":"cache","provider":"alpha","model":"alpha-model","question":"Why?"})");
  EXPECT_EQ(answer_rows(), 1u);
  EXPECT_EQ(peer_.requests().size(), 2u);
}

// Swapping in the local preset while cloudOnly is set must be refused while the arguments are
// checked, before any event or network request.
TEST_F(AssistCommandsTest, CloudOnlyWithOnlyTheLocalPresetFailsWithoutEvents) {
  std::string req = request();
  const std::string from = R"("cloudProvider":"alpha")";
  req.replace(req.find(from), from.size(), R"("cloudProvider":"ollama")");
  // 17 is the length of `"cloudOnly":false`.
  req.replace(req.find(R"("cloudOnly":false)"), 17, R"("cloudOnly":true)");
  auto r = harness_->call("assist_generate", req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ollama runs on this machine, and this needs a cloud provider");
  EXPECT_TRUE(harness_->events().events().empty());
  EXPECT_TRUE(peer_.requests().empty());
}

// The stalling peer holds its second piece behind a gate, so the stream is stuck after "Partial"
// until the test opens it.
TEST_F(AssistCommandsTest, CancelStopsTheStreamingAnswer) {
  ChatPeer stalling([](auto&, auto) {
    Reply r = answer_reply({"Partial", " rest"});
    r.chunks[1].wait_gate = true;
    return r;
  });
  llm::replace_plugin_presets({stalling.preset("alpha")});
  auto pending =
      std::async(std::launch::async, [&] { return harness_->call("assist_generate", request()); });
  ASSERT_TRUE(harness_->events().wait_for("assist-token", 30s));
  auto c = harness_->call("assist_cancel");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, "null");
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  // The gate opens only after the call has returned, so the early return proves cancel ended the
  // stream, not the server.
  stalling.peer().open_gate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"("Partial")");
  auto events = harness_->events().events();
  ASSERT_GE(events.size(), 2u);
  // A cancelled stream ends with the stopped note as its final token, then done. The partial
  // answer is not stored as a row.
  EXPECT_EQ(events[events.size() - 2], (RecordedEvent{"assist-token", "", R"("\n\n*(stopped)*")"}));
  EXPECT_EQ(events.back().name, "assist-done");
  EXPECT_EQ(answer_rows(), 0u);
}

// Commit replays a finished answer as started, token and done events, records it, and feeds the
// digest through the local fast model at the peer's URL.
TEST_F(AssistCommandsTest, CommitShowsAndRecordsTheAnswer) {
  const std::string commit =
      R"({"question":"Q","answer":"A","provider":"local","model":"qwen","localBaseUrl":")" +
      peer_.base_url() + R"(","localFastModel":"fast"})";
  auto r = harness_->call("assist_commit", commit, "overlay");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "null");
  const std::vector<RecordedEvent> expected{
      {"assist-started", "",
       R"({"backend":"local","provider":"local","model":"qwen","question":"Q"})"},
      {"assist-token", "", R"("A")"},
      {"assist-done", "",
       R"({"latency_ms":0,"backend":"local","provider":"local","model":"qwen","question":"Q"})"},
  };
  EXPECT_EQ(harness_->events().events(), expected);
  auto rows = test::result(store_->recent_answers(10));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // `session_id` is a std::optional and holds no value in this test.
  EXPECT_FALSE((*rows)[0].session_id.has_value());  // no listening session
  EXPECT_EQ(wait_for_notes(), "STORIES USED: none yet");

  // The same question again replaces the last exchange.
  std::string again = commit;
  // 12 is the length of `"answer":"A"`.
  again.replace(again.find(R"("answer":"A")"), 12, R"("answer":"B")");
  ASSERT_TRUE(harness_->call("assist_commit", again));
  // A commit for the same question overwrites the last exchange instead of appending one, and
  // clears the answer cache.
  EXPECT_EQ(*harness_->state().recent.lock().value(), (std::vector<assist::Exchange>{{"Q", "B"}}));
  EXPECT_TRUE(harness_->state().answer_cache.lock().value()->empty());

  harness_->events().clear();
  // A missing required key fails argument decoding, naming the key, before any event is sent.
  r = harness_->call(
      "assist_commit",
      R"({"question":"Q","answer":"A","provider":"p","model":"m","localBaseUrl":"u"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `localFastModel` for command `assist_commit`: command "
            "assist_commit missing required key localFastModel");
  EXPECT_TRUE(harness_->events().events().empty());
}

// Reveal only replays events.
TEST_F(AssistCommandsTest, RevealOnlyShows) {
  struct Case {
    std::string given;
    std::string shown;
  };
  // The backend is kept only when it is exactly "local" or "cache". Anything else, including
  // "Local" with a capital letter, is shown as "cloud".
  const Case cases[] = {{"local", "local"}, {"cache", "cache"}, {"Local", "cloud"}, {"x", "cloud"}};
  for (const auto& c : cases) {
    harness_->events().clear();
    auto r = harness_->call("assist_reveal", R"({"question":"Q","answer":"A","backend":")" +
                                                 c.given + R"(","provider":"p","model":"m"})");
    ASSERT_TRUE(r) << r.error();
    const std::vector<RecordedEvent> expected{
        {"assist-started", "",
         R"({"backend":")" + c.shown + R"(","provider":"p","model":"m","question":"Q"})"},
        {"assist-token", "", R"("A")"},
        {"assist-done", "",
         R"({"latency_ms":0,"backend":")" + c.shown +
             R"(","provider":"p","model":"m","question":"Q"})"},
    };
    EXPECT_EQ(harness_->events().events(), expected) << c.given;
  }
  // Nothing is recorded: no recent exchange and no stored row.
  EXPECT_TRUE(harness_->state().recent.lock().value()->empty());
  EXPECT_EQ(answer_rows(), 0u);
}

}  // namespace
}  // namespace tolm::assist

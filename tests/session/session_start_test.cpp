// The start, stop and end of listening over scripted captures (chunk queues the test holds open)
// and generated models on the real whisper.cpp; the engine cache and the preload.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "llm/keystore.h"
#include "llm/providers.h"
#include "session/session.h"
#include "speech/cloud_stt.h"
#include "tests/support/memory_key_backend.h"
#include "tests/support/recording_sink.h"
#include "tests/support/store/fake_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model/whisper_model.h"

namespace tolm::session {
namespace {

using namespace std::chrono_literals;
using test::RecordedEvent;

// The text the start fails with when the path names no file. "{}" stands where the path goes.
const std::string kNotFound =
    "whisper model not found at '{}' — use Settings → Setup to download one (the accurate "
    "large-v3-turbo model is recommended), or paste the path to a GGML model you already have";

// Puts the path in place of the first "{}", exactly as given, including any leading space.
std::string not_found(const std::string& path) {
  std::string s = kNotFound;
  return s.replace(s.find("{}"), 2, path);
}

// The captures are scripted queues and the loads go through a counter, so each test can see how
// many times each path was loaded. The models are generated once per suite.
class SessionStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    ASSERT_TRUE(test::write_whisper_model(model_a(), test::WhisperDims::mini(), 1));
    ASSERT_TRUE(test::write_whisper_model(model_b(), test::WhisperDims::mini(), 2));
    test::write_file(not_a_model(), "this is no model");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string model_a() { return (dir_->path() / "a.bin").string(); }
  static std::string model_b() { return (dir_->path() / "b.bin").string(); }
  static std::string not_a_model() { return (dir_->path() / "notes.txt").string(); }

  // As in the daemon tests, the handles are copied before the stop empties the list, then awaited.
  void TearDown() override {
    auto handles = running();
    session_teardown(*state, *state);
    for (auto& h : handles) EXPECT_TRUE(h.wait_for(30s)) << "a transcript task did not end";
  }

  // Captures that stay open until the test drops their sending ends; a failure text makes
  // that source fail.
  StartParts parts() {
    StartParts p;
    // Called with true for the microphone and false for the loopback. A set failure text fails
    // that side. Otherwise the stream stays open while its sender sits in `senders`, and clearing
    // that list ends it. The lock is there because the capture may run on a job thread.
    p.capture = [this](bool microphone) -> std::expected<speech::ChunkStream, AppError> {
      const auto& failure = microphone ? mic_failure : loopback_failure;
      if (failure) return std::unexpected(AppError::message(*failure));
      auto q = speech::ChunkQueue::make();
      std::lock_guard lock(mu);
      senders.push_back(std::move(q.sender));
      return std::move(q.stream);
    };
    // Counts each path under the lock, since two loads can run at once, then does the real load.
    p.load = [this](const std::string& path) {
      {
        std::lock_guard lock(mu);
        ++loads_[path];
      }
      return speech::load_engine_task(path);
    };
    return p;
  }

  // The stop token is empty, so nothing can cancel this start.
  Result<void> start(const std::string& model, std::optional<std::string> mode = std::nullopt) {
    return session_start(*state, state, sink, model, mode, {}, parts());
  }

  std::vector<rt::TaskHandle> running() { return **state->session.lock(); }
  // The cache holds a pair of path and engine, or nothing. nullptr here means nothing is cached.
  std::shared_ptr<speech::SttEngine> cached() {
    auto c = state->engine.lock();
    return **c ? (**c)->second : nullptr;
  }
  int loads(const std::string& path) {
    std::lock_guard lock(mu);
    return loads_.contains(path) ? loads_[path] : 0;
  }
  bool nothing_loaded() {
    std::lock_guard lock(mu);
    return loads_.empty();
  }
  std::optional<std::string> cached_path() {
    auto c = state->engine.lock();
    if (!**c) return std::nullopt;
    return (**c)->first;
  }

  static test::TempDir* dir_;
  // Declared before `state`, because the initializer of `state` reads it.
  std::shared_ptr<test::FakeStore> store = std::make_shared<test::FakeStore>();
  // Both sides of the state, as the application composes them.
  struct State : ListeningState, assist::AnswerState {};
  std::shared_ptr<State> state = [this] {
    auto s = std::make_shared<State>();
    s->store = store;
    return s;
  }();
  test::RecordingSink sink;
  std::mutex mu;
  std::vector<speech::ChunkSender> senders;
  std::optional<std::string> mic_failure, loopback_failure;
  std::map<std::string, int> loads_;
};
test::TempDir* SessionStart::dir_ = nullptr;

TEST_F(SessionStart, StartsBothPipelinesOpensAStoreSessionAndFreshMemory) {
  // Memory is filled before the start, to show what the start clears and what it keeps.
  state->context.set({{"resume", "Led PostgreSQL migration with Kubernetes"}});
  (*state->recent.lock())->push_back({"q", "a"});
  **state->digest.lock() = "notes";
  (*state->answer_cache.lock())->emplace(7, assist::CachedAnswer{"p", "m", "a"});

  ASSERT_TRUE(start(model_a()).has_value());
  EXPECT_EQ(running().size(), 2u);
  EXPECT_EQ(senders.size(), 2u);
  EXPECT_EQ(**state->store_session_id.lock(), store->last_session());
  EXPECT_EQ(store->calls(), std::vector<std::string>{"start_session"});
  EXPECT_TRUE((*state->recent.lock())->empty());
  EXPECT_TRUE((*state->digest.lock())->empty());
  EXPECT_EQ((*state->answer_cache.lock())->size(), 1u) << "the answer cache is kept";
  ASSERT_NE(cached(), nullptr);
  // The names in the expected prompt are the capitalized words of the resume text, in sorted
  // order, the first word "Led" included.
  EXPECT_EQ(cached()->prompt_text(),
            "A technical software engineering job interview, spoken in English. Topics: "
            "algorithms, system design, databases, cloud. Names: Kubernetes, Led, PostgreSQL.");
  // With no mode given the start is local, so no cloud client is built.
  EXPECT_EQ(cached()->cloud->get(), nullptr);
  EXPECT_TRUE(sink.events().empty());

  // A second start is refused, and it neither adds tasks nor opens another store session.
  EXPECT_EQ(start(model_a()), fail(std::string("already listening")));
  EXPECT_EQ(running().size(), 2u);
  EXPECT_EQ(store->calls(), std::vector<std::string>{"start_session"});
}

TEST_F(SessionStart, RefusesAModelPathThatNamesNoFileAndChangesNothing) {
  // An empty path, a folder, a file that does not exist and a path with a leading space. Each is
  // refused with the path exactly as given.
  const std::string cases[] = {"", dir_->path().string(), model_a() + ".missing", " " + model_a()};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(start(path), fail(not_found(path)));
  }
  EXPECT_TRUE(running().empty());
  EXPECT_TRUE(store->calls().empty());
  EXPECT_EQ(cached(), nullptr);
  EXPECT_TRUE(nothing_loaded());
}

TEST_F(SessionStart, AFailedLoadFailsTheStartAndKeepsTheCachedEngine) {
  // The preload uses the counting loader, so the loads of model A can be counted.
  ASSERT_TRUE(whisper_preload(*state, model_a(), {}, parts().load).has_value());
  auto engine = cached();
  auto failed = start(not_a_model());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "stt error: load whisper model '" + not_a_model() +
                                          "': Failed to create a new whisper context.");
  // A failed load leaves the cached engine and its path as they were.
  EXPECT_EQ(cached(), engine);
  EXPECT_EQ(cached_path(), model_a());
  EXPECT_TRUE(running().empty());
  ASSERT_TRUE(start(model_a()).has_value());
  // The later start uses the cached engine and does not load again.
  EXPECT_EQ(loads(model_a()), 1) << "the cached engine serves the start";
}

TEST_F(SessionStart, AMissingMicrophoneIsANoticeAndTheInterviewerRunsOn) {
  mic_failure = "no default microphone";
  ASSERT_TRUE(start(model_a()).has_value());
  EXPECT_EQ(running().size(), 1u);
  EXPECT_EQ(
      sink.events(),
      (std::vector<RecordedEvent>{
          {"error", "",
           R"({"code":"audio","message":"Candidate: no default microphone","recoverable":true})"}}));
}

TEST_F(SessionStart, BothSourcesFailingFailTheStartAndCloseItsStoreSession) {
  mic_failure = "no default microphone";
  loopback_failure = "no default output device for loopback";
  EXPECT_EQ(start(model_a()),
            fail(std::string("could not start audio capture — Candidate: no default "
                             "microphone; Interviewer: no default output device for "
                             "loopback")));
  EXPECT_TRUE(running().empty());
  // The notice about a failed capture is only sent when the other capture runs.
  EXPECT_TRUE(sink.events().empty()) << "no audio notice when nothing started";
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"start_session", "end_session"}));
  EXPECT_EQ(**state->store_session_id.lock(), std::nullopt);
}

TEST_F(SessionStart, StopEndsTheTasksAndTheStoreSessionOnce) {
  // With no store there is no session id to keep, and the stop has no store session to end.
  state->store = nullptr;
  ASSERT_TRUE(start(model_a()).has_value());
  EXPECT_EQ(**state->store_session_id.lock(), std::nullopt) << "no store, no id";
  session_teardown(*state, *state);
  state->store = store;

  ASSERT_TRUE(start(model_a()).has_value());
  const auto id = **state->store_session_id.lock();
  ASSERT_TRUE(id.has_value());
  (*state->recent.lock())->push_back({"q", "a"});
  auto handles = running();
  session_teardown(*state, *state);
  EXPECT_TRUE(running().empty());
  for (auto& h : handles) ASSERT_TRUE(h.wait_for(30s));
  // A stop ends the streams on purpose, and sends no device-loss error for that.
  EXPECT_TRUE(sink.events().empty()) << "an abort is not a lost device";
  EXPECT_EQ(**state->store_session_id.lock(), std::nullopt);
  // A second stop finds no id, so end_session is not called again.
  session_teardown(*state, *state);
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"start_session", "end_session"}));
  EXPECT_EQ((*state->recent.lock())->size(), 1u) << "a stop keeps the conversation memory";

  // Right after the stop a new start is accepted.
  ASSERT_TRUE(start(model_a()).has_value());
  // Every start in this test used the same cached engine.
  EXPECT_EQ(loads(model_a()), 1);
}

// Quit while listening left the store session open ("live" in History for ever). The end of
// the program ends it, within its limit even when the id is held by someone else.
TEST_F(SessionStart, TheProgramsEndEndsTheRecordedSessionWithinItsLimit) {
  ASSERT_TRUE(start(model_a()).has_value());
  const auto id = **state->store_session_id.lock();
  ASSERT_TRUE(id.has_value());
  {
    // The id stays locked for the whole scope, so the call below cannot take it.
    auto held = state->store_session_id.lock();
    const auto before = std::chrono::steady_clock::now();
    // The call waits at least the full 100 ms limit, then gives up without changing anything.
    end_store_session_within(*state, 100ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  }
  EXPECT_EQ(**state->store_session_id.lock(), id) << "given up on: nothing taken";
  // Once the lock is free, the quit limit is long enough to end the session and clear the id.
  end_store_session_within(*state, kQuitSessionEndLimit);
  EXPECT_EQ(**state->store_session_id.lock(), std::nullopt);
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"start_session", "end_session"}));
}

TEST_F(SessionStart, EndAlsoForgetsTheConversation) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "idle");
    if (listening) {
      ASSERT_TRUE(start(model_a()).has_value());
    }
    (*state->recent.lock())->push_back({"q", "a"});
    **state->digest.lock() = "notes";
    (*state->answer_cache.lock())->emplace(7, assist::CachedAnswer{"p", "m", "a"});
    session_end(*state, *state);
    EXPECT_TRUE(running().empty());
    EXPECT_TRUE((*state->recent.lock())->empty());
    EXPECT_TRUE((*state->digest.lock())->empty());
    EXPECT_TRUE((*state->answer_cache.lock())->empty());
  }
  // Only the round that was listening had a store session, so end_session was called once.
  EXPECT_EQ(std::ranges::count(store->calls(), "end_session"), 1);
}

TEST_F(SessionStart, AnEndedSourceStaysListeningUntilStopped) {
  ASSERT_TRUE(start(model_a()).has_value());
  auto handles = running();
  {
    std::lock_guard lock(mu);
    // Dropping the senders ends both capture streams, and each pipeline then reports an error.
    senders.clear();
  }
  for (auto& h : handles) ASSERT_TRUE(h.wait_for(30s));
  auto names = sink.names();
  EXPECT_EQ(names, (std::vector<std::string>{"error", "error"}));
  // Tasks that have ended still count as listening until a stop clears them.
  EXPECT_EQ(start(model_a()), fail(std::string("already listening")));
  session_teardown(*state, *state);
  EXPECT_TRUE(start(model_a()).has_value());
}

TEST_F(SessionStart, RoutesFinishedSegmentsToTheCloudOnlyWithAKey) {
  auto keys = std::make_shared<test::MemoryKeyBackend>();
  test::ScopedKeyBackend scoped(keys);
  const std::string missing_key =
      R"({"code":"stt","message":"cloud transcription needs a Groq API key (Settings → keys) — using local whisper","recoverable":true})";
  const std::string base = llm::find_provider("groq")->base_url;
  // The base URL has no trailing slash, so joining the path gives exactly one slash.
  ASSERT_NE(base.back(), '/');
  const std::string url = base + "/audio/transcriptions";

  struct Case {
    const char* what;
    std::optional<std::string> mode;
    // The key goes only in slot 1, so a key in any slot counts, not just the first.
    std::optional<std::string> key;  // in slot 1; slot 0 stays empty
    bool cloud;
    std::vector<std::string> notices;
  };
  // Only the exact text "local", or no mode, means local. "LOCAL" acts like auto. Auto without a
  // key quietly stays local. Cloud without a key sends a notice and stays local.
  const Case cases[] = {
      {"absent means local", std::nullopt, "k1", false, {}},
      {"local", "local", "k1", false, {}},
      {"LOCAL is not local", "LOCAL", "k1", true, {}},
      {"auto with a key", "auto", "k1", true, {}},
      {"auto without a key", "auto", std::nullopt, false, {}},
      {"cloud without a key", "cloud", std::nullopt, false, {missing_key}},
      {"cloud with a key", "cloud", "k1", true, {}},
      {"local after cloud empties the slot", "local", "k1", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink.clear();
    if (c.key)
      keys->put(llm::key_slot_account("groq", 1), *c.key);
    else
      (void)keys->remove(llm::key_slot_account("groq", 1));
    // The number of key-store calls before the start, so the test can see whether the start read a
    // key.
    const auto reads = keys->calls().size();
    ASSERT_TRUE(start(model_a(), c.mode).has_value());
    auto cloud = cached()->cloud->get();
    EXPECT_EQ(cloud != nullptr, c.cloud);
    if (cloud) {
      EXPECT_EQ(cloud->url(), url);
      EXPECT_EQ(cloud->model(), "whisper-large-v3-turbo");
    }
    if (!c.mode || *c.mode == "local") {
      EXPECT_EQ(keys->calls().size(), reads) << "no key read";
    }
    std::vector<std::string> notices;
    for (const auto& e : sink.events()) notices.push_back(e.payload);
    EXPECT_EQ(notices, c.notices);
    // Each case gets its own start, so the mode is read again every time.
    session_teardown(*state, *state);
  }
}

TEST_F(SessionStart, TheCacheLoadsEachPathOnceAndReplacesItOnAnother) {
  auto load = parts().load;
  // Two callers at once for one path: one load, one engine.
  auto first = std::async(std::launch::async,
                          [&] { return load_whisper_engine(*state, model_a(), {}, load); });
  auto second = std::async(std::launch::async,
                           [&] { return load_whisper_engine(*state, model_a(), {}, load); });
  // Both calls for the same path wait on one load and get back the same engine pointer.
  auto a1 = first.get(), a2 = second.get();
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(*a1, *a2);
  EXPECT_EQ(loads(model_a()), 1);

  // A running session keeps its engine while a preload of another path replaces the cache.
  ASSERT_TRUE(start(model_a()).has_value());
  // The preload replaces the cache while both tasks keep running on their own engine.
  ASSERT_TRUE(whisper_preload(*state, model_b(), {}, load).has_value());
  EXPECT_EQ(cached_path(), model_b());
  EXPECT_EQ(running().size(), 2u);
  session_teardown(*state, *state);
  ASSERT_TRUE(start(model_a()).has_value());
  // After the preload of B, the cache no longer held A, so the start loaded A again.
  EXPECT_EQ(loads(model_a()), 2) << "replaced, so loaded again";
  EXPECT_EQ(loads(model_b()), 1);

  // The same file named differently is another path.
  ASSERT_TRUE(whisper_preload(*state, dir_->path().string() + "//a.bin", {}, load).has_value());
  EXPECT_EQ(loads(dir_->path().string() + "//a.bin"), 1);
}

TEST_F(SessionStart, AStopEndsTheWaitForALoadOrACaptureStartWhoseJobRunsOnAlone) {
  struct Case {
    const char* what;
    bool hold_load;  // else the capture start is held
    std::string error;
  } cases[] = {
      {"model load", true, "model load cancelled"},
      {"capture start", false, "session start cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = std::make_shared<std::promise<void>>();
    // The gate keeps the held job waiting until the test opens it, after the start has already
    // given up.
    std::shared_future<void> open = gate->get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    // Both capture calls go through `hold`, so call_once makes sure the promise is set only the
    // first time.
    auto entered_once = std::make_shared<std::once_flag>();
    auto job_done = std::make_shared<std::promise<void>>();
    std::stop_source stop;
    std::optional<Result<void>> result;
    {
      // The caller's parts are gone before the held job goes on: it must own what it runs.
      StartParts p = parts();
      auto hold = [=] {
        std::call_once(*entered_once, [&] { entered->set_value(); });
        open.wait();
      };
      if (c.hold_load)
        p.load = [hold, job_done, inner = p.load](const std::string& path) {
          hold();
          auto r = inner(path);
          job_done->set_value();
          return r;
        };
      else
        p.capture = [hold, job_done, inner = p.capture](bool microphone) {
          hold();
          auto r = inner(microphone);
          // Marks the end of the job at the loopback call, the second capture the start makes.
          if (!microphone) job_done->set_value();
          return r;
        };
      auto task = rt::spawn([&, p = std::move(p)](std::stop_token) {
        result = session_start(*state, state, sink, model_a(), std::nullopt, stop.get_token(), p);
      });
      entered->get_future().wait();
      // The stop comes while the job is held inside the load or the capture, so the start must
      // stop waiting and return its cancellation error.
      stop.request_stop();
      ASSERT_TRUE(task.wait_for(30s));
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, fail(c.error));
    // The gate opens only after the start has returned, so the job finishes on its own.
    gate->set_value();
    EXPECT_EQ(job_done->get_future().wait_for(30s), std::future_status::ready);
    // A cancelled start leaves no tasks, even though its job finished after it.
    EXPECT_TRUE(running().empty());
  }
}

TEST_F(SessionStart, PreloadIgnoresMissingFilesAndReportsBadModels) {
  auto load = parts().load;
  // An empty path, a folder and a file that does not exist: the preload succeeds without loading
  // anything.
  for (const std::string& path : {std::string(), dir_->path().string(), model_a() + ".missing"}) {
    EXPECT_TRUE(whisper_preload(*state, path, {}, load).has_value()) << path;
  }
  EXPECT_TRUE(nothing_loaded());
  EXPECT_EQ(cached(), nullptr);

  ASSERT_TRUE(whisper_preload(*state, model_a(), {}, load).has_value());
  // A second preload of the same path uses the cache, so the count stays at one.
  ASSERT_TRUE(whisper_preload(*state, model_a(), {}, load).has_value());
  EXPECT_EQ(loads(model_a()), 1);
  auto engine = cached();
  auto failed = whisper_preload(*state, not_a_model(), {}, load);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "stt error: load whisper model '" + not_a_model() +
                                          "': Failed to create a new whisper context.");
  // A bad model fails the preload but leaves model A in the cache.
  EXPECT_EQ(cached(), engine);
  EXPECT_EQ(cached_path(), model_a());
}

}  // namespace
}  // namespace tolm::session

#include "session/transcript_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>

#include "base/stop_link.h"
#include "session/session.h"
#include "tests/support/recording_sink.h"
#include "tests/support/store/fake_store.h"
#include "tests/support/store/result.h"

namespace tolm::session {
namespace {

using namespace std::chrono_literals;
using speech::SegmentResult;
using speech::Speaker;
using speech::StreamItem;
using test::RecordedEvent;

// A stream that yields its script, then either ends or (with `hang`) waits for the stop or the
// finish, as a capture that keeps running does.
ResultPull script(std::deque<StreamItem> items, bool hang = false) {
  return [items = std::move(items), hang](
             std::stop_token stop, std::stop_token finish) mutable -> std::optional<StreamItem> {
    if (!items.empty()) {
      StreamItem item = std::move(items.front());
      items.pop_front();
      return item;
    }
    if (hang) {
      rt::StopLink either(stop, finish);
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, either.token(), 600s, [] { return false; });
    }
    return std::nullopt;
  };
}

SegmentResult line(std::string text, bool final, Speaker who = Speaker::Candidate,
                   std::uint64_t start = 1200, std::uint64_t end = 3400) {
  return {std::move(text), start, end, who, final};
}

struct TranscriptTaskRun : ::testing::Test {
  TranscriptTask task(std::deque<StreamItem> items, Speaker speaker = Speaker::Candidate,
                      bool hang = false) {
    return {&sink, nullptr, script(std::move(items), hang), store, session_id, speaker, state};
  }
  void SetUp() override { **state->store_session_id.lock() = session_id; }

  test::RecordingSink sink;
  std::shared_ptr<test::FakeStore> store = std::make_shared<test::FakeStore>();
  std::shared_ptr<store::Recording> state = std::make_shared<store::Recording>();
  std::optional<std::int64_t> session_id = *test::result(store->start_session());
};

TEST_F(TranscriptTaskRun, SendsEveryResultStoresFinalLinesAndReportsTheEnd) {
  run_transcript_task(
      task({line("par tial", false), std::unexpected(AppError::stt("decode failed")),
            line("héllo \"x\"", true),
            line("them", true, Speaker::Interviewer, 4294967296000, 4294967296001)}),
      {});
  const std::vector<RecordedEvent> expected = {
      {"transcript", "",
       R"({"channel":"candidate","text":"par tial","kind":"partial","ts_ms":1200,"end_ms":3400})"},
      {"error", "", R"({"code":"stt","message":"stt error: decode failed","recoverable":true})"},
      {"transcript", "",
       R"({"channel":"candidate","text":"héllo \"x\"","kind":"final","ts_ms":1200,"end_ms":3400})"},
      {"transcript", "",
       R"({"channel":"interviewer","text":"them","kind":"final","ts_ms":4294967296000,"end_ms":4294967296001})"},
      {"error", "",
       R"({"code":"audio","message":"Candidate capture ended — audio device disconnected?","recoverable":true})"},
  };
  EXPECT_EQ(sink.events(), expected);
  const auto lines = store->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].session_id, *session_id);
  EXPECT_EQ(lines[0].channel, "Candidate");
  EXPECT_EQ(lines[0].kind, "Final");
  EXPECT_EQ(lines[0].text, "héllo \"x\"");
  EXPECT_EQ(lines[0].ts_ms, 1200);
  EXPECT_EQ(lines[1].channel, "Interviewer");
  EXPECT_EQ(std::ranges::count(store->calls(), "insert_transcript"), 2);
}

TEST_F(TranscriptTaskRun, TheEndNamesTheTasksOwnSpeaker) {
  run_transcript_task(task({}, Speaker::Interviewer), {});
  const std::vector<RecordedEvent> expected = {
      {"error", "",
       R"({"code":"audio","message":"Interviewer capture ended — audio device disconnected?","recoverable":true})"}};
  EXPECT_EQ(sink.events(), expected);
}

TEST_F(TranscriptTaskRun, StoresNothingWithoutAStoreASessionOrWhenTheSessionIsNoLongerCurrent) {
  struct Case {
    const char* what;
    bool with_store;
    bool with_id;
    std::optional<std::int64_t> current;  // what the state holds when the line comes
  };
  const Case cases[] = {
      {"no store", false, true, session_id},
      {"no session record", true, false, std::nullopt},
      {"session deleted or wiped", true, true, std::nullopt},
      {"another session is current", true, true, *session_id + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink.clear();
    auto t = task({line("a", true), line("b", true)});
    if (!c.with_store) t.store = nullptr;
    if (!c.with_id) t.store_session_id = std::nullopt;
    **state->store_session_id.lock() = c.current;
    const auto before = store->lines().size();
    run_transcript_task(std::move(t), {});
    EXPECT_EQ(store->lines().size(), before);
    EXPECT_EQ(sink.names(), (std::vector<std::string>{"transcript", "transcript", "error"}));
  }
}

TEST_F(TranscriptTaskRun, AFailingInsertDoesNotStopLaterLines) {
  store->fail("insert_transcript", "store: disk I/O error");
  run_transcript_task(task({line("lost", true), line("ignored partial", false)}), {});
  store->clear_failures();
  run_transcript_task(task({line("kept", true)}), {});
  EXPECT_EQ(sink.names(),
            (std::vector<std::string>{"transcript", "transcript", "error", "transcript", "error"}));
  ASSERT_EQ(store->lines().size(), 1u);
  EXPECT_EQ(store->lines()[0].text, "kept");
}

TEST_F(TranscriptTaskRun, AnAbortSendsNothingAndALineBeingStoredIsNotLost) {
  // Waiting for the next item: the abort ends the task without a word.
  auto idle = spawn_transcript_task(task({}, Speaker::Candidate, /*hang=*/true));
  idle.abort();
  ASSERT_TRUE(idle.wait_for(10s));
  EXPECT_TRUE(sink.events().empty());

  // A final line on its way into the store when the abort comes: the abort returns while the
  // insert is under way, the line is stored, then the task ends, still without an error event.
  std::latch inserting(1), release(1);
  store->on_call("insert_transcript", [&] {
    inserting.count_down();
    release.wait();
  });
  auto busy = spawn_transcript_task(task({line("last words", true)}, Speaker::Candidate, true));
  inserting.wait();
  busy.abort();
  release.count_down();
  ASSERT_TRUE(busy.wait_for(10s));
  EXPECT_EQ(sink.names(), std::vector<std::string>{"transcript"});
  ASSERT_EQ(store->lines().size(), 1u);
  EXPECT_EQ(store->lines()[0].text, "last words");
}

// A flush cut off while a final line is between the windows and the store, with the teardown
// taking the session id first and ending the stored session: the line is sent and stored, or
// neither, never shown and missing from the saved interview.
TEST_F(TranscriptTaskRun, ALineCutOffByTheTeardownIsSentAndStoredOrNeither) {
  std::optional<FifoMutex<std::optional<std::int64_t>>::Guard> teardown =
      state->store_session_id.lock();
  std::vector<rt::TaskHandle> handles{
      spawn_transcript_task(task({line("last words", true)}, Speaker::Candidate, true))};
  for (int i = 0; i < 10000 && state->store_session_id.waiting() == 0; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(state->store_session_id.waiting(), 1u) << "the task never came to store its line";
  finish_transcript_tasks(handles, {}, 50ms);
  (void)test::result(store->end_session(*std::exchange(**teardown, std::nullopt)));
  teardown.reset();
  ASSERT_TRUE(handles[0].wait_for(10s));
  EXPECT_EQ(sink.events().empty(), store->lines().empty())
      << "sent: " << sink.events().size() << ", stored: " << store->lines().size();
}

// A stop winds the task down: the stream's last results are still sent and stored, and its end
// is no disconnected device.
TEST_F(TranscriptTaskRun, AFinishedTaskSendsAndStoresTheLastLinesAndNoNotice) {
  auto handle = spawn_transcript_task(task({line("last words", true)}, Speaker::Interviewer,
                                           /*hang=*/true));
  ASSERT_TRUE(sink.wait_for("transcript", 10s));
  handle.finish();
  ASSERT_TRUE(handle.wait_for(10s));
  EXPECT_EQ(sink.names(), std::vector<std::string>{"transcript"});
  ASSERT_EQ(store->lines().size(), 1u);
  EXPECT_EQ(store->lines()[0].text, "last words");
}

// A decode that completes just as the session is stopped: its result must not reach the
// windows once the abort has returned.
TEST_F(TranscriptTaskRun, AResultArrivingWithTheAbortIsNotSent) {
  TranscriptTask t = task({});
  t.stream = [](std::stop_token stop, std::stop_token) -> std::optional<StreamItem> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, 600s, [] { return false; });
    return line("too late", true);
  };
  auto handle = spawn_transcript_task(std::move(t));
  handle.abort();
  ASSERT_TRUE(handle.wait_for(10s));
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(store->lines().empty());
}

// A stop waits for the last words only so long: a task still busy then is aborted, and nothing
// of it is sent once the wait has returned; a task that finished in time keeps its line.
TEST_F(TranscriptTaskRun, AFlushPastItsLimitIsCutOff) {
  TranscriptTask stuck = task({});
  stuck.stream = [](std::stop_token stop, std::stop_token) -> std::optional<StreamItem> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, 600s, [] { return false; });  // a decode that ignores the finish
    return line("too late", true);
  };
  std::vector<rt::TaskHandle> handles{
      spawn_transcript_task(task({line("in time", true)}, Speaker::Interviewer, /*hang=*/true)),
      spawn_transcript_task(std::move(stuck))};
  ASSERT_TRUE(sink.wait_for("transcript", 10s));
  finish_transcript_tasks(handles, {}, 200ms);
  for (auto& h : handles) ASSERT_TRUE(h.wait_for(10s));
  EXPECT_EQ(sink.names(), std::vector<std::string>{"transcript"});
  ASSERT_EQ(store->lines().size(), 1u);
  EXPECT_EQ(store->lines()[0].text, "in time");
}

}  // namespace
}  // namespace tolm::session

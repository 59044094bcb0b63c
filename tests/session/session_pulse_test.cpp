// Listening through the commands, against a private PulseAudio daemon, a generated model on the
// real whisper.cpp and a real store file: what the page sees and what ends up stored.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "llm/keystore.h"
#include "session/session.h"
#include "store/sqlite_store.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/http/fake_http.h"
#include "tests/support/memory_key_backend.h"
#include "tests/support/pulse/pulse_server.h"
#include "tests/support/store/result.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model/whisper_model.h"

namespace tolm::session {
namespace {

using namespace std::chrono_literals;
using test::PulseServer;

// Each test starts its own daemon and store through open(). The model is generated once per suite,
// as in the diagnostics tests.
class PulseSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new test::TempDir;
    ASSERT_TRUE(test::write_whisper_model(model(), test::WhisperDims::mini()));
  }
  static void TearDownTestSuite() { delete models_; }
  static std::string model() { return (models_->path() / "mini.bin").string(); }
  static std::string start_args() {
    json::Json args = json::Json::object();
    args["modelPath"] = model();
    return json::dump_compact(args);
  }

  // The daemon is started before the store and the harness are built, so the harness sees its
  // devices from the first command.
  void open(PulseServer::Options options = {}) {
    server_.emplace(options);
    auto opened = store::open_store(data_.path() / "tavik.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store_ = *opened;
    harness_.emplace(store_);
  }

  // The handles are copied before the stop, because the stop empties the session list. Waiting on
  // them keeps any transcript task from outliving the daemon and the store that the fixture holds.
  void TearDown() override {
    if (!harness_) return;
    auto handles = running();
    EXPECT_EQ(harness_->call("session_stop"), "null");
    for (auto& h : handles) EXPECT_TRUE(h.wait_for(30s)) << "a transcript task did not end";
  }

  // A copy of the handles, taken under the session lock.
  std::vector<rt::TaskHandle> running() { return **harness_->state().session.lock(); }

  // The recording streams the daemon serves, once they settle at `count` (within 20 s).
  std::size_t recording_streams_settle_at(std::size_t count) {
    // Polls 200 times at 100 ms, and returns the last count so a failed check shows how many
    // streams there were.
    std::size_t n = 0;
    for (int i = 0; i < 200; ++i) {
      n = server_->recording_streams().size();
      if (n == count) break;
      std::this_thread::sleep_for(100ms);
    }
    return n;
  }

  // A spoken sentence as a WAV file in the daemon's folder.
  std::filesystem::path sentence(const std::string& name, const std::string& words) {
    const auto wav = server_->dir() / (name + ".wav");
    auto made = server_->run({"espeak-ng", "-w", wav.string(), words});
    EXPECT_EQ(made.status, 0) << made.output;
    return wav;
  }

  // Plays `wav` on the speakers and waits until the player has drained it.
  void play(const std::filesystem::path& wav) {
    // The speakers are the device the loopback capture records.
    auto player = server_->spawn({"paplay", "--device", PulseServer::kSpeakers, wav.string()});
    EXPECT_EQ(player->wait_for(60s), 0);
  }

  // The interviewer's final lines the windows were sent so far.
  std::vector<json::Json> finals() {
    std::vector<json::Json> out;
    // Reads every event recorded so far, so the result grows as the session goes on.
    for (const auto& e : harness_->events().events()) {
      if (e.name != "transcript") continue;
      auto payload = json::parse_strict(e.payload);
      if (payload && (*payload)["kind"] == "final") out.push_back(*payload);
    }
    return out;
  }

  std::vector<store::SessionSummary> sessions() {
    // Lists up to ten sessions, and gives an empty list on failure after the expectation has
    // reported it.
    auto listed = test::result(store_->list_sessions(10));
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : std::vector<store::SessionSummary>{};
  }

  static test::TempDir* models_;
  test::TempDir data_;
  std::optional<PulseServer> server_;
  std::shared_ptr<store::SqliteStore> store_;
  std::optional<test::Harness> harness_;
};
test::TempDir* PulseSession::models_ = nullptr;

TEST_F(PulseSession, ASentenceOnTheSpeakersBecomesActivityTranscriptsAndStoredLines) {
  ASSERT_NO_FATAL_FAILURE(open());
  const auto wav = server_->dir() / "sentence.wav";
  auto made = server_->run({"espeak-ng", "-w", wav.string(),
                            "Tell me about a time you designed a system that had to scale"});
  ASSERT_EQ(made.status, 0) << made.output;

  // The command answers with JSON null on success.
  ASSERT_EQ(harness_->call("session_start", start_args()), "null");
  // One task for each capture: the microphone and the loopback.
  EXPECT_EQ(running().size(), 2u);
  EXPECT_EQ(recording_streams_settle_at(2), 2u) << "both the microphone and loopback record";
  ASSERT_EQ(sessions().size(), 1u);
  const std::int64_t id = sessions()[0].id;
  // The session is opened in the store at the start, and the state holds its id until the stop.
  EXPECT_EQ(**harness_->state().store_session_id.lock(), id);
  EXPECT_FALSE(sessions()[0].ended_at.has_value());

  auto player = server_->spawn({"paplay", "--device", PulseServer::kSpeakers, wav.string()});
  auto& events = harness_->events();
  // The player is started without waiting, so the first activity event can come while the sentence
  // is still playing.
  auto on = events.wait_for("speech-activity", 60s);
  ASSERT_TRUE(on.has_value()) << "no speech activity";
  auto on_json = json::parse_strict(on->payload);
  EXPECT_EQ((*on_json)["active"], true);
  // An empty target is what the activity events carry here.
  EXPECT_EQ(on->target, "");
  EXPECT_EQ(player->wait_for(60s), 0);

  // The final line of the sentence comes after the segmenter's pause.
  std::optional<json::Json> final_line;
  std::vector<bool> activity;
  // The decode runs on the real model and may be slow, so the loop waits up to 120 s.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!final_line && std::chrono::steady_clock::now() < give_up) {
    // Every pass rescans the whole event list, so the activity list is rebuilt each time rather
    // than added to.
    activity.clear();
    for (const auto& e : events.events()) {
      auto payload = json::parse_strict(e.payload);
      ASSERT_TRUE(payload.has_value());
      if (e.name == "speech-activity") activity.push_back((*payload)["active"].get<bool>());
      if (e.name == "transcript" && (*payload)["kind"] == "final") final_line = *payload;
      EXPECT_NE(e.name, "error") << e.payload;
    }
    if (!final_line) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(final_line.has_value()) << "no final line for the sentence";
  EXPECT_EQ((*final_line)["channel"], "interviewer");
  EXPECT_GE(activity.size(), 2u);
  EXPECT_EQ(activity.front(), true);
  // The last activity event must be the stop, so the speech ended before its final line came.
  EXPECT_EQ(activity.back(), false) << "the speech ended before its final line";

  auto handles = running();
  ASSERT_EQ(harness_->call("session_stop"), "null");
  // The stop empties the session list before it answers, while the tasks themselves are awaited
  // just below.
  EXPECT_TRUE(running().empty());
  for (auto& h : handles) ASSERT_TRUE(h.wait_for(30s));
  EXPECT_EQ(recording_streams_settle_at(0), 0u) << "the captures were not released";

  std::size_t finals = 0;
  for (const auto& e : events.events()) {
    auto payload = json::parse_strict(e.payload);
    if (e.name == "transcript" && (*payload)["kind"] == "final") ++finals;
  }
  const auto ended = sessions();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].ended_at.has_value());
  // Each final that was sent must match exactly one stored line.
  EXPECT_EQ(ended[0].lines, static_cast<std::int64_t>(finals)) << "one stored line per final";
  auto exported = test::result(store_->export_all());
  ASSERT_TRUE(exported.has_value());
  ASSERT_EQ(exported->sessions.size(), 1u);
  EXPECT_EQ(exported->sessions[0].id, id);
  ASSERT_FALSE(exported->sessions[0].transcript.empty());
  for (const auto& line : exported->sessions[0].transcript) {
    // Every stored line is on the interviewer's side, and none is a partial.
    EXPECT_EQ(line.channel, "Interviewer");
    EXPECT_EQ(line.kind, "Final");
  }
}

// The user stops right after the interviewer's question: the line still reaches the page and
// the store, whether its pause was heard, its decode is under way or it is long done, and
// nothing is sent once the stop has answered.
TEST_F(PulseSession, StoppingRightAfterTheLastWordsKeepsTheLine) {
  ASSERT_NO_FATAL_FAILURE(open());
  const auto wav = sentence("question", "How would you design a rate limiter for a public API");
  // 0 ms stops before the pause is heard, and the longer delays stop while the decode runs or
  // after it is done.
  for (auto delay : {0ms, 200ms, 600ms, 1500ms}) {
    SCOPED_TRACE(testing::Message() << "stopped " << delay.count() << " ms after the sentence");
    // The harness and the store are shared by every round, so the events are cleared and the
    // stored lines are picked by this round's id.
    harness_->events().clear();
    ASSERT_EQ(harness_->call("session_start", start_args()), "null");
    const auto id = **harness_->state().store_session_id.lock();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(recording_streams_settle_at(2), 2u);
    play(wav);
    std::this_thread::sleep_for(delay);
    // The stop as `session_stop` runs it, with room for a decode on a loaded machine: how long
    // a decode takes is not under test here.
    session::session_teardown(harness_->state(), harness_->state(), {}, 120s);
    EXPECT_TRUE(running().empty());
    // The number of events at the moment the stop returned, used to check for events that come
    // afterwards.
    const std::size_t sent = harness_->events().events().size();

    const auto lines = finals();
    ASSERT_GE(lines.size(), 1u) << "the last line was lost";
    for (const auto& e : harness_->events().events()) EXPECT_NE(e.name, "error") << e.payload;
    auto exported = test::result(store_->export_all());
    ASSERT_TRUE(exported.has_value());
    std::size_t stored = 0;
    for (const auto& s : exported->sessions)
      if (s.id == *id) stored = s.transcript.size();
    EXPECT_EQ(stored, lines.size()) << "one stored line per final";
    // A pause after the stop, so that any late event would be recorded before the count is
    // compared.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(harness_->events().events().size(), sent) << "an event came after the stop";
    EXPECT_EQ(recording_streams_settle_at(0), 0u) << "the captures were not released";
  }
}

// A cloud endpoint that accepts and never answers: the first line waits out the request limit
// and is decoded on the device; the next line goes to the device at once instead of waiting
// for the same stall again.
TEST_F(PulseSession, AStalledCloudEndpointIsLeftAloneForTheNextLines) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto keys = std::make_shared<test::MemoryKeyBackend>();
  // A key in slot 0 of the groq account, so cloud mode has something to send with.
  ASSERT_TRUE(keys->write(llm::key_slot_account("groq", 0), "gsk-test-key").has_value());
  llm::set_key_backend(keys);
  // Puts back the empty key backend when the test ends, including when an assertion returns early.
  struct Restore {
    ~Restore() { llm::set_key_backend(nullptr); }
  } restore;
  test::FakeHttpPeer cloud;
  test::Reply stalled;
  // The first reply holds its status back for far longer than the 3 s limit set below. Every later
  // request would get the fallback reply.
  stalled.delay_before_status = 120s;
  cloud.push(stalled);
  cloud.set_fallback(test::Reply::text(200, "OK", R"({"text":"answered by the cloud"})"));

  session::StartParts parts;
  parts.cloud_base_url = cloud.url("/openai/v1");
  parts.cloud_limit = 3s;
  const auto& state = harness_->app().shared_state();
  // Called directly, rather than through the command, so the test can pass the fake endpoint and
  // the short limit in StartParts.
  ASSERT_TRUE(
      session::session_start(*state, state, harness_->events(), model(), "cloud", {}, parts));
  EXPECT_EQ(recording_streams_settle_at(2), 2u);

  auto wait_finals = [&](std::size_t n) {
    // Waits up to 2400 × 50 ms = 120 s for the count of finals to reach n.
    for (int i = 0; i < 2400 && finals().size() < n; ++i) std::this_thread::sleep_for(50ms);
    return finals().size();
  };
  play(sentence("first", "Tell me about a time you designed a system that had to scale"));
  const std::size_t first = wait_finals(1);
  ASSERT_GE(first, 1u) << "no line for the first sentence";
  play(sentence("second", "How would you design a rate limiter for a public API"));
  ASSERT_GT(wait_finals(first + 1), first) << "no line for the second sentence";
  // A second request would have got the fallback reply. Exactly one request shows that the stalled
  // endpoint was not asked again.
  EXPECT_EQ(cloud.requests().size(), 1u) << "the stalled endpoint was asked again";
  // No line carries the fallback's text, so every line was decoded on the device.
  for (const auto& line : finals()) EXPECT_NE(line["text"], "answered by the cloud");
  ASSERT_EQ(cloud.requests().at(0).target, "/openai/v1/audio/transcriptions");
}

TEST_F(PulseSession, WithoutAMicrophoneTheInterviewerIsHeardAlone) {
  ASSERT_NO_FATAL_FAILURE(open({.speakers = true, .microphone = false}));
  ASSERT_EQ(harness_->call("session_start", start_args()), "null");
  // One task for the loopback, since the microphone failed.
  EXPECT_EQ(running().size(), 1u);
  EXPECT_EQ(recording_streams_settle_at(1), 1u);
  // The missing microphone is a recoverable notice sent as an error event, not a failed start.
  auto notice = harness_->events().wait_for("error", 10s);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->payload,
            R"({"code":"audio","message":"Candidate: no default microphone","recoverable":true})");
  // Even with one capture, the session counts as listening.
  EXPECT_EQ(harness_->call("session_start", start_args()),
            std::unexpected(std::string("already listening")));
}

TEST_F(PulseSession, WithNoDeviceAtAllTheStartFailsAndLeavesNoOpenSession) {
  ASSERT_NO_FATAL_FAILURE(open({.speakers = false, .microphone = false}));
  // The two failures are joined with "; ", each after its speaker's name, microphone first.
  EXPECT_EQ(harness_->call("session_start", start_args()),
            std::unexpected(std::string("could not start audio capture — Candidate: no default "
                                        "microphone; Interviewer: no default output device for "
                                        "loopback")));
  EXPECT_TRUE(running().empty());
  EXPECT_TRUE(harness_->events().events().empty());
  const auto listed = sessions();
  ASSERT_EQ(listed.size(), 1u);
  // The store session is opened before the captures are tried, then closed when both fail.
  EXPECT_TRUE(listed[0].ended_at.has_value()) << "the session opened for the start is closed";
  EXPECT_EQ(**harness_->state().store_session_id.lock(), std::nullopt);
}

TEST_F(PulseSession, CommandsAnswerAsThePageExpects) {
  ASSERT_NO_FATAL_FAILURE(open());
  // A preload of a path that names no file still answers with null.
  EXPECT_EQ(harness_->call("whisper_preload", R"({"modelPath":"/no/such/model.bin"})"), "null");
  EXPECT_EQ(harness_->call("whisper_preload", start_args()), "null");
  // The start checks the path first, so an empty path fails with the not-found message and no load
  // is tried.
  EXPECT_EQ(harness_->call("session_start", R"({"modelPath":""})"),
            std::unexpected(std::string(
                "whisper model not found at '' — use Settings → Setup to download one (the "
                "accurate large-v3-turbo model is recommended), or paste the path to a GGML "
                "model you already have")));
  // Stopping or ending when nothing listens answers with null and sends no event.
  EXPECT_EQ(harness_->call("session_stop"), "null");
  EXPECT_EQ(harness_->call("session_end"), "null");
  EXPECT_TRUE(harness_->events().events().empty());
}

// The device names of the Diagnostics panel are the descriptions of the default sink and
// source; a started session shows as listening with its model.
TEST_F(PulseSession, DiagnosticsNameTheDefaultDevicesAndTheRunningSession) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto report = [&] {
    auto answer = harness_->call("diag_get");
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // A failed call is parsed as "null", so the checks below fail by value.
    auto parsed = json::parse_strict(answer.value_or("null"));
    return parsed ? *parsed : json::Json(nullptr);
  };
  json::Json before = report();
  EXPECT_EQ(before["loopback_device"], PulseServer::kSpeakersDescription);
  ASSERT_TRUE(before["mic_device"].is_string()) << before.dump();
  // The device name only has to contain the microphone's description, not equal it.
  EXPECT_NE(before["mic_device"].get<std::string>().find(PulseServer::kMicrophoneDescription),
            std::string::npos)
      << before["mic_device"];
  EXPECT_EQ(before["listening"], false);
  EXPECT_EQ(before["store_ok"], true);
  // Reading the device names must not open a recording stream.
  EXPECT_TRUE(server_->recording_streams().empty()) << "the probe opened a stream";

  ASSERT_EQ(harness_->call("session_start", start_args()), "null");
  json::Json during = report();
  EXPECT_EQ(during["listening"], true);
  EXPECT_EQ(during["whisper_model"], model());
  // The device names stay the same once listening has started.
  EXPECT_EQ(during["mic_device"], before["mic_device"]);
}

TEST_F(PulseSession, DiagnosticsWithoutDevicesNameNone) {
  // Neither speakers nor a microphone: both names in the report are null.
  ASSERT_NO_FATAL_FAILURE(open({.speakers = false, .microphone = false}));
  auto answer = harness_->call("diag_get");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  auto d = json::parse_strict(*answer);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)["loopback_device"], nullptr);
  EXPECT_EQ((*d)["mic_device"], nullptr);
}

}  // namespace
}  // namespace tolm::session

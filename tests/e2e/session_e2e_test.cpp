// A listening session in the real program: its page starts and stops the session through the
// bridge, a private PulseAudio plays a sentence into the default output, the generated model
// decodes it on the real whisper.cpp, and the line lands in the program's own store file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "store/sqlite.h"
#include "tests/e2e/desktop.h"
#include "tests/support/pulse/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model/whisper_model.h"

namespace tolm::test::desktop {
namespace {

using json::Json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct StoredSession {
  std::int64_t id = 0;
  bool ended = false;
};
struct StoredLine {
  std::int64_t session_id = 0;
  std::string channel, kind, text;
};
struct Stored {
  std::vector<StoredSession> sessions;
  std::vector<StoredLine> lines;
};

// The program's store file as it is on disk, through a connection of our own while the program
// keeps its own open.
std::optional<Stored> read_store(const std::filesystem::path& path) {
  auto conn = store::sqlite::Connection::open(path, {});
  if (!conn) {
    ADD_FAILURE() << conn.error();
    return std::nullopt;
  }
  Stored out;
  auto sessions = (*conn)->query("SELECT id, ended_at FROM session ORDER BY id");
  if (!sessions) {
    ADD_FAILURE() << sessions.error();
    return std::nullopt;
  }
  while (sessions->step().value_or(false))
    out.sessions.push_back({sessions->int64(0).value_or(-1),
                            sessions->optional_text(1).value_or(std::nullopt).has_value()});
  auto lines = (*conn)->query("SELECT session_id, channel, kind, text FROM transcript ORDER BY id");
  if (!lines) {
    ADD_FAILURE() << lines.error();
    return std::nullopt;
  }
  while (lines->step().value_or(false))
    out.lines.push_back({lines->int64(0).value_or(-1), lines->text(1).value_or(""),
                         lines->text(2).value_or(""), lines->text(3).value_or("")});
  return out;
}

// The recording streams the sound server serves, once they settle at `count` (within 20 s).
std::size_t recording_streams_settle_at(PulseServer& server, std::size_t count) {
  std::size_t n = 0;
  eventually([&] { return (n = server.recording_streams().size()) == count; }, 20s);
  return n;
}

TEST(SessionE2eTest, ASentenceOnTheSpeakersReachesThePageAndTheStoreFile) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  TempDir models;
  const std::string model = (models.path() / "mini.bin").string();
  ASSERT_TRUE(write_whisper_model(model, WhisperDims::mini()));
  // Constructed here, on the test's thread: PULSE_SERVER then names it for the program too.
  PulseServer server;
  const auto wav = server.dir() / "sentence.wav";
  auto made = server.run({"espeak-ng", "-w", wav.string(),
                          "Tell me about a time you designed a system that had to scale"});
  ASSERT_EQ(made.status, 0) << made.output;

  TestHost host(TOLM_TEST_HOST, "session");
  Control& control = host.control;
  ASSERT_TRUE(host.ready());

  // Loading the model runs inside the command: a loaded machine may take a while.
  ASSERT_EQ(control.call("main", "session_start", {{"modelPath", model}}, 120s),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(recording_streams_settle_at(server, 2), 2u) << "microphone and loopback record";
  EXPECT_EQ(control.call("main", "session_start", {{"modelPath", model}}, 60s),
            (Json{{"err", "already listening"}}));

  auto player = server.spawn({"paplay", "--device", PulseServer::kSpeakers, wav.string()});
  EXPECT_EQ(player->wait_for(60s), 0);

  // The final line of the sentence comes after the segmenter's pause; with random weights its
  // text means nothing, but it is the text the store gets.
  auto first = control.request(
      {{"op", "wait_event"}, {"label", "main"}, {"event", "transcript"}, {"limit_ms", 120000}},
      150s);
  ASSERT_TRUE(first.contains("ok")) << "no transcript in the page: " << first;
  ASSERT_EQ(control.call("main", "session_stop", Json::object(), 60s), (Json{{"ok", nullptr}}));
  EXPECT_EQ(recording_streams_settle_at(server, 0), 0u) << "the captures were not released";

  // Nothing comes after the stop, so the page's events and the file can be compared.
  auto events = control.request({{"op", "events"}, {"label", "main"}}).value("ok", Json::array());
  std::vector<Json> finals;
  std::vector<bool> activity;
  for (const auto& e : events) {
    const auto& name = e.value("event", "");
    if (name == "speech-activity") activity.push_back(e["payload"].value("active", false));
    if (name == "transcript") {
      EXPECT_EQ(e["payload"]["kind"], "final") << "the interviewer's partials are not decoded";
      EXPECT_EQ(e["payload"]["channel"], "interviewer");
      finals.push_back(e["payload"]);
    }
    EXPECT_NE(name, "error") << e;
  }
  // One sentence is one line, unless the player stalled long enough to split it.
  ASSERT_GE(finals.size(), 1u) << events;
  ASSERT_GE(activity.size(), 2u) << events;
  EXPECT_EQ(activity.front(), true);
  EXPECT_EQ(activity.back(), false) << "the speech ended before its final line";

  // What the program wrote, read from its own file while it still runs.
  auto data = paths::app_data_dir();
  ASSERT_TRUE(data.has_value()) << data.error();
  auto stored = read_store(*data / "tavik.db");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->sessions.size(), 1u);
  EXPECT_TRUE(stored->sessions[0].ended) << "session_stop ends the stored session";
  ASSERT_EQ(stored->lines.size(), finals.size()) << "one stored line per final";
  for (std::size_t i = 0; i < finals.size(); ++i) {
    EXPECT_EQ(stored->lines[i].session_id, stored->sessions[0].id);
    EXPECT_EQ(stored->lines[i].channel, "Interviewer");
    EXPECT_EQ(stored->lines[i].kind, "Final");
    EXPECT_EQ(stored->lines[i].text, finals[i]["text"].get<std::string>());
  }

  // A stopped session can start again.
  ASSERT_EQ(control.call("main", "session_start", {{"modelPath", model}}, 60s),
            (Json{{"ok", nullptr}}));
  ASSERT_EQ(control.call("main", "session_stop", Json::object(), 60s), (Json{{"ok", nullptr}}));

  EXPECT_EQ(control.request({{"op", "quit"}}).value("ok", Json(1)), nullptr);
  EXPECT_EQ(host.process.wait_exit(60s), 0);
}

}  // namespace
}  // namespace tolm::test::desktop

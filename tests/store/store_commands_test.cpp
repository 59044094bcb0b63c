/*
 * Tests the history, export and wipe commands by calling them by name through a dispatcher
 * harness, with JSON argument text, and comparing the JSON answer or the error text. The store
 * behind them is either a real SQLite-backed store opened in a temporary folder or an in-memory
 * fake that can be told to fail chosen methods. The harness shares the application state, so a
 * test can set and read the recorded session id and the caches, digest and context a wipe must
 * clear. The last tests run the real set-up path, once with a directory where the database should
 * be and once with a database whose pages were overwritten, and check that persistence is disabled
 * or the history repaired.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "app/commands/commands.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "base/paths.h"
#include "base/rt.h"
#include "session/transcript_task.h"
#include "store/sqlite_store.h"
#include "tests/store/store_fixture.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/fake_shell.h"
#include "tests/support/recording_sink.h"
#include "tests/support/store/fake_store.h"
#include "tests/support/temp_dir.h"

namespace tolm::app {
namespace {

namespace fs = std::filesystem;
using store::testing::line;
using store::testing::ok;

// The shared harness, with the recorded session id at hand.
struct Harness : test::Harness {
  using test::Harness::Harness;
  // Reads the recorded session id while holding its lock; the second dereference goes from what
  // the lock yields to the optional itself.
  std::optional<std::int64_t> current() { return **state().store_session_id.lock(); }
  void set_current(std::optional<std::int64_t> id) { **state().store_session_id.lock() = id; }
};

// Replaces every quoted "YYYY-MM-DD HH:MM:SS" value with "T", so answers from the real store,
// whose times come from the clock, compare as fixed text; the regex is static, so it is built
// once.
std::string untimed(std::string json_text) {
  static const std::regex time(R"("\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")");
  return std::regex_replace(json_text, time, "\"T\"");
}

// The session was started but never ended and has one answer and no lines, so ended_at is null,
// answers is 1 and lines and duration_ms are 0.
TEST(HistoryCommands, SessionSummaryJsonFromTheRealStore) {
  test::TempDir dir;
  auto store = store::testing::open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  auto id = ok(store->start_session());
  ok(store->insert_answer(id, "q", "a", "openai", "gpt-4o"));
  Harness h(store);
  auto r = h.call("sessions_get");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(untimed(*r),
            R"([{"id":1,"started_at":"T","ended_at":null,"answers":1,"lines":0,"duration_ms":0}])");
  r = h.call("history_get");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      untimed(*r),
      R"([{"id":1,"session_id":1,"question":"q","answer":"a","provider":"openai","model":"gpt-4o","created_at":"T"}])");
}

// All cases share one fake store and run in array order, so each delete changes what the later
// cases list.
TEST(HistoryCommands, ListsAndDeletesThroughTheStore) {
  auto fake = std::make_shared<test::FakeStore>();
  auto s = ok(fake->start_session());
  ok(fake->insert_transcript(s, line(store::Speaker::Candidate, "hi", 2500)));
  ok(fake->insert_answer(s, "q1", "a1", "p", "m"));
  // An answer stored with no session lists with session_id null; as the newest row, id 2, it comes
  // first in history_get.
  ok(fake->insert_answer(std::nullopt, "q2", "a2", "p", "m"));
  ok(fake->end_session(s));
  Harness h(fake);
  // Every expected time uses kAt, which the fake store is expected to report for every row it
  // returns.
  constexpr auto kAt = "2024-05-01 12:34:56";
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  } cases[] = {
      {"sessions_get", "{}",
       fmt::format(
           R"([{{"id":1,"started_at":"{0}","ended_at":"{0}","answers":1,"lines":1,"duration_ms":2500}}])",
           kAt)},
      {"history_get", "{}",
       fmt::format(
           R"([{{"id":2,"session_id":null,"question":"q2","answer":"a2","provider":"p","model":"m","created_at":"{0}"}},)"
           R"({{"id":1,"session_id":1,"question":"q1","answer":"a1","provider":"p","model":"m","created_at":"{0}"}}])",
           kAt)},
      {"session_answers", R"({"id":1})",
       fmt::format(
           R"([{{"id":1,"session_id":1,"question":"q1","answer":"a1","provider":"p","model":"m","created_at":"{0}"}}])",
           kAt)},
      {"session_answers", R"({"id":-7})", "[]"},
      {"history_delete", R"({"id":2})", "null"},
      {"history_delete", R"({"id":99})", "null"},
      {"history_get", "{}",
       fmt::format(
           R"([{{"id":1,"session_id":1,"question":"q1","answer":"a1","provider":"p","model":"m","created_at":"{0}"}}])",
           kAt)},
      {"session_delete", R"({"id":1})", "null"},
      {"sessions_get", "{}", "[]"},
      {"history_get", "{}", "[]"},
  };
  // Traced in order: duration_ms 2500 comes from the one line's 2500; id -7 matches nothing and
  // gives []; deleting answer 2 and then the unknown id 99 both answer null; deleting session 1
  // also takes answer 1, so both lists end empty.
  for (const auto& c : cases) {
    auto r = h.call(c.command, c.args);
    ASSERT_TRUE(r) << c.command << " " << c.args << ": " << r.error();
    EXPECT_EQ(*r, c.answer) << c.command << " " << c.args;
  }
}

// With 150 answers (ids 1 to 150) and 60 sessions, history_get keeps the newest 100, ids 150 down
// to 51, and sessions_get keeps the newest 50, starting at id 60.
TEST(HistoryCommands, HistoryListHoldsTheNewestHundred) {
  test::TempDir dir;
  auto store = store::testing::open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  for (int i = 0; i < 150; ++i) ok(store->insert_answer(std::nullopt, "q", "a", "p", "m"));
  for (int i = 0; i < 60; ++i) ok(store->start_session());
  Harness h(store);
  auto answers = json::parse_strict(*h.call("history_get"));
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 100u);
  EXPECT_EQ((*answers)[0]["id"], 150);
  EXPECT_EQ((*answers)[99]["id"], 51);
  auto sessions = json::parse_strict(*h.call("sessions_get"));
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 50u);
  EXPECT_EQ((*sessions)[0]["id"], 60);
}

// Each bad id must fail with the parser's reason, reach no store method and leave the recorded id
// at 5. The missing-key reason holds a {} placeholder that is filled with the command name.
TEST(HistoryCommands, UnusableIdIsRefusedBeforeAnythingHappens) {
  struct Case {
    const char* args;
    const char* reason;
  } cases[] = {
      {R"({"id":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"id":5.0})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"id":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"id":null})", "invalid type: null, expected i64"},
      {R"({"id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({})", "command {} missing required key id"},
  };
  // Each command and case gets a fresh fake and harness, so calls() shows only what this one call
  // did.
  for (const char* command : {"session_answers", "history_delete", "session_delete"}) {
    for (const auto& c : cases) {
      auto fake = std::make_shared<test::FakeStore>();
      Harness h(fake);
      h.set_current(5);
      auto r = h.call(command, c.args);
      ASSERT_FALSE(r) << command << " " << c.args;
      // The inner format fills the command name into the reason (only the missing-key reason has a
      // placeholder); fmt::runtime is needed because the reason is not a compile-time string.
      EXPECT_EQ(r.error(), fmt::format("invalid args `id` for command `{}`: {}", command,
                                       fmt::format(fmt::runtime(c.reason), command)))
          << c.args;
      EXPECT_TRUE(fake->calls().empty()) << command << " " << c.args;
      EXPECT_EQ(h.current(), 5) << command << " " << c.args;
    }
  }
  // The whole i64 range is an id, negative ones too.
  Harness h(std::make_shared<test::FakeStore>());
  // The extremes of the i64 range and 0 are all accepted, and with an empty fake each one answers
  // [].
  for (const char* args :
       {R"({"id":-9223372036854775808})", R"({"id":9223372036854775807})", R"({"id":0})"})
    EXPECT_EQ(h.call("session_answers", args).value_or("error"), "[]") << args;
}

// session_delete always deletes id 3. The recorded id is cleared only when it equals 3 and the
// delete did not fail; without a store, a matching id is cleared all the same.
TEST(HistoryCommands, SessionDeleteClearsOnlyTheRecordedSessionsId) {
  struct Case {
    const char* name;
    bool with_store;
    bool store_fails;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> after;
    bool ok;
  } cases[] = {
      {"deleting the recorded session", true, false, 3, std::nullopt, true},
      {"deleting another session", true, false, 4, 4, true},
      {"nothing recorded", true, false, std::nullopt, std::nullopt, true},
      {"store fails", true, true, 3, 3, false},
      {"no store, matching id", false, false, 3, std::nullopt, true},
      {"no store, other id", false, false, 8, 8, true},
  };
  for (const auto& c : cases) {
    std::shared_ptr<test::FakeStore> fake;
    // When with_store is false, fake stays null and the harness runs with no store.
    if (c.with_store) fake = std::make_shared<test::FakeStore>();
    // Only cases with a store set store_fails, so fake is never null here.
    if (c.store_fails)
      fake->fail("delete_session",
                 "store: error returned from database: (code: 5) database is locked");
    Harness h(fake);
    h.set_current(c.before);
    // A failing store's error must come back word for word, and the recorded id must stay as it
    // was.
    auto r = h.call("session_delete", R"({"id":3})");
    if (c.ok) {
      EXPECT_EQ(r.value_or("error"), "null") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "store: error returned from database: (code: 5) database is locked");
    }
    EXPECT_EQ(h.current(), c.after) << c.name;
  }
}

// fail("*") makes every store method fail, and each command must pass that error text through
// unchanged.
TEST(HistoryCommands, StoreFailuresAnswerTheirText) {
  auto fake = std::make_shared<test::FakeStore>();
  fake->fail("*", "store: pool timed out while waiting for an open connection");
  Harness h(fake);
  for (auto [command, args] : {std::pair{"history_get", "{}"},
                               {"sessions_get", "{}"},
                               {"session_answers", R"({"id":1})"},
                               {"history_delete", R"({"id":1})"},
                               {"data_export", "{}"},
                               {"data_wipe", "{}"}}) {
    auto r = h.call(command, args);
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error(), "store: pool timed out while waiting for an open connection") << command;
  }
}

// With no store, reads answer empty lists, deletes and the wipe answer null, and only the export
// fails. TempHome keeps any file the export might write out of the real home folder.
TEST(HistoryCommands, WithoutAStoreListsAreEmptyAndOnlyExportFails) {
  test::TempHome home;
  Harness h(nullptr);
  struct Case {
    const char* command;
    const char* args;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"history_get", "{}", "[]"},
      {"sessions_get", "{}", "[]"},
      {"session_answers", R"({"id":1})", "[]"},
      {"history_delete", R"({"id":1})", "null"},
      {"session_delete", R"({"id":1})", "null"},
      {"data_export", "{}", std::unexpected("persistence is disabled — nothing to export")},
      {"data_wipe", "{}", "null"},
  };
  // The expected value holds either the answer or the error, so one comparison checks both kinds
  // of case.
  for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.args), c.answer) << c.command;
  // The failed export must not even create the app-data folder.
  EXPECT_FALSE(fs::exists(home.app_data())) << "no export file may be written";
}

TEST(ExportCommand, WritesTheFileAndAnswersItsPath) {
  test::TempHome home;
  test::ScopedEnv env;
  env.unset("XDG_CONFIG_HOME");
  fs::create_directories(home.app_data());
  auto store = store::testing::open_ok(home.app_data() / "tavik.db");
  ASSERT_TRUE(store);
  auto s = ok(store->start_session());
  // The lone 0xFF byte is not valid UTF-8; the export must write it as the Unicode replacement
  // character, which is what the bytes checked on the text line below encode.
  ok(store->insert_transcript(s, line(store::Speaker::Interviewer, "why \xff?", 700)));
  ok(store->insert_answer(s, "q", "a", "p", "m"));
  Harness h(store);

  struct Case {
    const char* name;
    bool downloads;
    fs::path folder;
  } cases[] = {{"no downloads folder", false, home.app_data()},
               {"downloads folder", true, home.home() / "Downloads"}};
  // The cases run in order: the first export goes to the app-data folder, then Downloads is
  // created and the second export goes there. Swapping them would break the first case, since the
  // folder would already exist.
  for (const auto& c : cases) {
    if (c.downloads) fs::create_directories(c.folder);
    auto r = h.call("data_export");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    auto path = json::parse_strict(*r)->get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), c.folder) << c.name;
    // The file name is the export prefix, a date, a six-digit time and ".json".
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(R"(tavik-export-\d{4}-\d\d-\d\d-\d{6}\.json)")))
        << path;
    auto text = paths::read_file(path);
    ASSERT_TRUE(text);
    // The file must not end with a newline.
    EXPECT_NE(text->back(), '\n');
    auto doc = json::parse_strict(*text);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ((*doc)["sessions"][0]["transcript"][0]["text"], "why \xEF\xBF\xBD?");
    EXPECT_EQ((*doc)["sessions"][0]["transcript"][0]["channel"], "Interviewer");
    EXPECT_EQ((*doc)["answers"][0]["question"], "q");
  }
}

TEST(ExportCommand, UnwritableFolderAnswersTheSystemError) {
  test::TempHome home;
  test::ScopedEnv env;
  env.unset("XDG_CONFIG_HOME");
  // Neither Downloads nor the app-data folder exists; the export does not create folders.
  Harness h(std::make_shared<test::FakeStore>());
  auto r = h.call("data_export");
  ASSERT_FALSE(r);
  // The error is the operating system's text for a missing path, with its error number.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// Puts one item into each part of the state a wipe clears: recorded id 1, one cached answer under
// key 7, one recent exchange, the digest "notes" and one context entry. The wipe tests then check
// for emptiness, or for these exact counts.
void fill_state(AppState& st) {
  **st.store_session_id.lock() = 1;
  (*st.answer_cache.lock())->emplace(7, assist::CachedAnswer{"p", "m", "a"});
  (*st.recent.lock())->push_back(assist::Exchange{"q", "a"});
  **st.digest.lock() = "notes";
  st.context.set({{"resume", "text"}});
}

// A wipe must empty the store, remove the context folder, the damaged history kept aside together
// with its -wal log, and the repair record, and keep settings.json and the database file itself.
TEST(WipeCommand, RemovesRowsStateAndContextFolder) {
  test::TempHome home;
  auto store = store::testing::open_ok(
      (fs::create_directories(home.app_data()), home.app_data() / "tavik.db"));
  ASSERT_TRUE(store);
  auto s = ok(store->start_session());
  ok(store->insert_transcript(s, line(store::Speaker::Candidate, "x", 1)));
  ok(store->insert_answer(s, "q", "a", "p", "m"));
  test::write_file(home.app_data() / "context" / "resume.txt", "my resume");
  test::write_file(home.app_data() / "settings.json", "{}");
  // A damaged history kept aside earlier, with its log.
  const fs::path kept = home.app_data() / "tavik.db.bad-20250102-030405";
  test::write_file(kept, "old history");
  test::write_file(kept.string() + "-wal", "old log");
  Harness h(store);
  fill_state(h.state());
  h.set_current(std::nullopt);  // not listening
  // A recorded repair must be gone after the wipe, so store_repair_get answers null.
  h.state().store_repair.set(store::Repair{kept, "", {}});

  EXPECT_EQ(h.call("data_wipe").value_or("error"), "null");
  EXPECT_EQ(h.call("history_get").value_or("error"), "[]");
  EXPECT_EQ(h.call("sessions_get").value_or("error"), "[]");
  EXPECT_FALSE(fs::exists(home.app_data() / "context"));
  EXPECT_TRUE(fs::exists(home.app_data() / "settings.json"));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(kept.string() + "-wal"));
  EXPECT_TRUE(fs::exists(home.app_data() / "tavik.db"));
  EXPECT_EQ(h.state().store_repair.get(), std::nullopt);
  EXPECT_EQ(h.call("store_repair_get").value_or("error"), "null");
  auto& st = h.state();
  EXPECT_EQ(h.current(), std::nullopt);
  EXPECT_TRUE((*st.answer_cache.lock())->empty());
  EXPECT_TRUE((*st.recent.lock())->empty());
  EXPECT_TRUE((*st.digest.lock())->empty());
  EXPECT_TRUE(st.context.get().empty());
  // No context folder left: a second wipe still succeeds.
  EXPECT_EQ(h.call("data_wipe").value_or("error"), "null");
}

// "Delete all data" while listening: the lines heard after it were shown but never stored (the
// session's id was dropped and its row gone). The session begins anew under its id; the
// transcript task and the answers go on storing into it.
TEST(WipeCommand, AWipeWhileListeningGoesOnRecordingInTheSessionBegunAnew) {
  test::TempHome home;
  auto store = store::testing::open_ok(
      (fs::create_directories(home.app_data()), home.app_data() / "tavik.db"));
  ASSERT_TRUE(store);
  auto s = ok(store->start_session());
  ok(store->insert_transcript(s, line(store::Speaker::Interviewer, "before", 1)));
  ok(store->insert_answer(s, "before?", "a", "p", "m"));
  Harness h(store);
  // A recorded session id stands for listening.
  h.set_current(s);

  EXPECT_EQ(h.call("data_wipe").value_or("error"), "null");
  // The wipe keeps the recorded id, and sessions_get shows a single fresh session under that id
  // with no answers or lines.
  EXPECT_EQ(h.current(), s);
  EXPECT_EQ(
      untimed(h.call("sessions_get").value_or("error")),
      fmt::format(
          R"([{{"id":{},"started_at":"T","ended_at":null,"answers":0,"lines":0,"duration_ms":0}}])",
          s));

  // What the listening session hears and answers next is stored under it.
  test::RecordingSink sink;
  // Uses the shared_ptr aliasing constructor: it shares ownership of the application's shared
  // state while pointing at the state as a store::Recording.
  auto recording = std::shared_ptr<store::Recording>(h.app().shared_state(), &h.state());
  // The source lambda yields one final Interviewer segment on its first call (n++ gives 0) and
  // nullopt after that, which ends the task; the segment is stored under session s.
  session::run_transcript_task(
      {&sink, nullptr,
       [n = 0](std::stop_token, std::stop_token) mutable -> std::optional<speech::StreamItem> {
         if (n++) return std::nullopt;
         return speech::SegmentResult{"after the wipe", 1000, 2000, speech::Speaker::Interviewer,
                                      true};
       },
       store, s, speech::Speaker::Interviewer, recording},
      {});
  // The committed answer is stored under the recorded session s.
  ASSERT_TRUE(h.call("assist_commit",
                     R"({"question":"after?","answer":"b","provider":"p","model":"m",)"
                     R"("localBaseUrl":"http://127.0.0.1:9","localFastModel":"f"})"));
  // The export holds only what came after the wipe: one line and one answer, both under s.
  auto data = ok(store->export_all());
  ASSERT_EQ(data.sessions.size(), 1u);
  ASSERT_EQ(data.sessions[0].transcript.size(), 1u);
  EXPECT_EQ(data.sessions[0].transcript[0].text, "after the wipe");
  ASSERT_EQ(data.answers.size(), 1u);
  EXPECT_EQ(data.answers[0].question, "after?");
  EXPECT_EQ(data.answers[0].session_id, s);

  // Not listening: nothing is begun.
  h.set_current(std::nullopt);
  // With no recorded id, the wipe begins no new session, so sessions_get is empty.
  EXPECT_EQ(h.call("data_wipe").value_or("error"), "null");
  EXPECT_EQ(h.call("sessions_get").value_or("error"), "[]");
  // The notes update the commit began ends before the test program does.
  EXPECT_TRUE(rt::wait_tasks_idle(std::chrono::seconds(60)));
}

// Without a downloads folder the export lands in the program's own folder: the wipe takes it,
// and what an export cut off left there, and leaves everything else.
TEST(WipeCommand, RemovesExportsWrittenIntoTheProgramsFolder) {
  // A wipe removes exports in the program's folder and the partly written dot-prefixed temporary
  // ones beside them, and keeps any file whose name only resembles an export name.
  test::TempHome home;
  test::ScopedEnv env;
  env.unset("XDG_CONFIG_HOME");
  auto store = store::testing::open_ok(
      (fs::create_directories(home.app_data()), home.app_data() / "tavik.db"));
  ASSERT_TRUE(store);
  auto s = ok(store->start_session());
  ok(store->insert_transcript(s, line(store::Speaker::Interviewer, "secret words", 1)));
  Harness h(store);
  auto written = h.call("data_export");
  ASSERT_TRUE(written) << written.error();
  const fs::path exported = json::parse_strict(*written)->get<std::string>();
  ASSERT_EQ(exported.parent_path(), home.app_data());
  // A hidden export name with a random suffix, the shape an interrupted write leaves; the files in
  // kept differ from that shape, or from the export name, and must survive.
  const fs::path cut_off = home.app_data() / ".tavik-export-2025-01-02-030405.json.Ab3dE9";
  const fs::path kept[] = {home.app_data() / "tavik-export-notes.txt",
                           home.app_data() / "my-tavik-export-2025.json",
                           home.app_data() / ".tavik-export-2025.json.tmp"};
  // The partial JSON stands for the content of an export that was cut off.
  test::write_file(cut_off, "{\"sessions\":[");
  for (const auto& f : kept) test::write_file(f, "mine");

  EXPECT_EQ(h.call("data_wipe").value_or("error"), "null");
  EXPECT_FALSE(fs::exists(exported));
  EXPECT_FALSE(fs::exists(cut_off));
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(home.app_data() / "tavik.db"));

  // An export in the downloads folder is the user's file.
  fs::create_directories(home.home() / "Downloads");
  // Once Downloads exists, the export is written there and the wipe leaves it alone.
  written = h.call("data_export");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(h.call("data_wipe").value_or("error"), "null");
  EXPECT_TRUE(fs::exists(json::parse_strict(*written)->get<std::string>()));
}

// When wipe_all fails, the command returns the store's error and the recorded id, caches, digest,
// context and context folder all keep the values fill_state gave them.
TEST(WipeCommand, StoreFailureLeavesEverythingAsItWas) {
  test::TempHome home;
  test::write_file(home.app_data() / "context" / "resume.txt", "my resume");
  auto fake = std::make_shared<test::FakeStore>();
  fake->fail("wipe_all", "store: error returned from database: (code: 5) database is locked");
  Harness h(fake);
  fill_state(h.state());
  auto r = h.call("data_wipe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "store: error returned from database: (code: 5) database is locked");
  auto& st = h.state();
  EXPECT_EQ(h.current(), 1);
  EXPECT_EQ((*st.answer_cache.lock())->size(), 1u);
  EXPECT_EQ((*st.recent.lock())->size(), 1u);
  EXPECT_EQ(**st.digest.lock(), "notes");
  EXPECT_EQ(st.context.get().size(), 1u);
  EXPECT_TRUE(fs::exists(home.app_data() / "context" / "resume.txt"));
}

// A database path that cannot be opened costs the history, not the program.
TEST(StoreSetUp, DirectoryInPlaceOfTheDatabaseDisablesPersistence) {
  // A directory named like the database cannot be opened as one. Set-up must still succeed, print
  // the disabled message on stderr and leave the store null.
  test::TempHome home;
  fs::create_directories(home.app_data() / "tavik.db");
  test::FakeShell shell;
  ::testing::internal::CaptureStderr();
  app::Application app(load_app_state());
  app.bind(shell);
  // The callback does nothing, so set-up starts no model server.
  auto set_up = app_setup(app, [](Application&) {});  // no model server autostart
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(set_up) << set_up.error();
  EXPECT_NE(err.find("tavik: session store disabled: store: error returned from database: (code: "),
            std::string::npos)
      << err;
  EXPECT_EQ(app.state().store, nullptr);

  // A dispatcher over the program's real command table, so the export runs exactly as the running
  // program would run it.
  Dispatcher dispatcher(app, test::program_commands());
  auto r = test::invoke(dispatcher, "data_export", "{}").answer;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "persistence is disabled — nothing to export");
}

// A history whose pages 3 to 6 were overwritten (SQLite's integrity check: "btreeInitPage()
// returns error code 11"): set-up finds it, says so in one line, keeps the file where Diagnostics
// says, and the history, the export and a committed answer all work on the new file.
TEST(StoreSetUp, AHistoryDamagedInsideIsRepairedAtStartAndItsCommandsWork) {
  // The first block writes 400 lines and one answer through a real store; when the block ends, the
  // store is released before the file is damaged.
  test::TempHome home;
  const fs::path db = home.app_data() / "tavik.db";
  {
    auto step = open_session_store();
    ASSERT_TRUE(step.store);
    auto id = ok(step.store->start_session());
    for (int i = 0; i < 400; ++i)
      ok(step.store->insert_transcript(
          id,
          line(store::Speaker::Interviewer, "tell me about a hard bug number " + std::to_string(i),
               std::uint64_t(i) * 1000)));
    ok(step.store->insert_answer(id, "q", "a", "openai", "gpt-4o"));
  }
  {
    // The stream is closed when its block ends, so the overwritten bytes are on disk before set-up
    // opens the file.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * 4096);
    f << std::string(4 * 4096, '\xA5');
  }

  test::FakeShell shell;
  ::testing::internal::CaptureStderr();
  app::Application app(load_app_state());
  app.bind(shell);
  ASSERT_TRUE(app_setup(app, [](Application&) {}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Exactly one newline means the repair is reported in a single log line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("tavik: session store " + db.string() +
                              " was damaged (store: error returned from database: (code: 11)"))
      << err;
  const auto& state = app.shared_state();
  ASSERT_TRUE(state->store);
  Dispatcher dispatcher(app, test::program_commands());
  // The History tab hears where the file went and what of it was lost.
  auto repair = test::invoke(dispatcher, "store_repair_get", "{}").answer;
  ASSERT_TRUE(repair && repair->is_object()) << (repair ? repair->dump() : repair.error());
  // The repair record names the file the damaged history was kept as; the log line must name the
  // same path.
  const std::string kept = repair->value("kept", "");
  EXPECT_NE(err.find("; kept it as " + kept + " and started a new one"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_regular_file(kept));
  auto sessions = test::invoke(dispatcher, "sessions_get", "{}").answer;
  ASSERT_TRUE(sessions && sessions->size() == 1u)
      << (sessions ? sessions->dump() : sessions.error());
  // Reads a count from the repair record, or -1 when the key is missing, so a missing key fails
  // the checks below.
  const auto count = [&](const char* key) { return repair->value(key, std::int64_t(-1)); };
  // The lines the repair carried over are the lines the one session now lists.
  EXPECT_EQ(count("lines"), (*sessions)[0].value("lines", -1));
  // The counts are the ones the log line gives, and some loss is known.
  EXPECT_NE(
      err.find(fmt::format("holding what could still be read: {} sessions, {} lines, {} answers",
                           count("sessions"), count("lines"), count("answers"))),
      std::string::npos)
      << err << repair->dump();
  // Some rows must be lost. Lines kept plus lost cannot exceed the 400 written, and the single
  // answer is either kept or lost.
  EXPECT_GT(count("lines_lost") + count("answers_lost"), 0) << repair->dump();
  EXPECT_LE(count("lines") + count("lines_lost"), 400) << repair->dump();
  EXPECT_EQ(count("answers") + count("answers_lost"), 1) << repair->dump();
  // Each loss count that is above zero must also appear in the log line.
  if (count("answers_lost") > 0) {
    EXPECT_NE(
        err.find(fmt::format("; {} answers could not be carried over", count("answers_lost"))),
        std::string::npos)
        << err;
  }
  if (count("lines_lost") > 0) {
    EXPECT_NE(err.find(fmt::format("; {} lines could not be carried over", count("lines_lost"))),
              std::string::npos)
        << err;
  }
  // pages_read counts as true when missing; it is false exactly when the log says some pages were
  // not looked for.
  EXPECT_EQ(repair->value("pages_read", true),
            err.find("were not looked for") == std::string::npos);
  auto history = test::invoke(dispatcher, "history_get", "{}").answer;
  ASSERT_TRUE(history) << history.error();
  auto exported = test::invoke(dispatcher, "data_export", "{}").answer;
  ASSERT_TRUE(exported) << exported.error();
  // The export answers the path of a file it wrote on the new database.
  EXPECT_TRUE(fs::is_regular_file(exported->get<std::string>()));
  auto committed =
      test::invoke(dispatcher, "assist_commit",
                   R"({"question":"after the damage","answer":"kept","provider":"local",)"
                   R"("model":"qwen","localBaseUrl":"http://127.0.0.1:9",)"
                   R"("localFastModel":"fast"})")
          .answer;
  ASSERT_TRUE(committed) << committed.error();
  history = test::invoke(dispatcher, "history_get", "{}").answer;
  // History lists the newest answer first, so the answer just committed is at index 0.
  ASSERT_TRUE(history && history->is_array() && !history->empty()) << history.error();
  EXPECT_EQ((*history)[0].value("question", ""), "after the damage");
  // The notes update the commit began ends before the test program does.
  EXPECT_TRUE(rt::wait_tasks_idle(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tolm::app

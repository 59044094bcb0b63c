#include "store/sqlite_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "store/schema.h"
#include "tests/store/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace tolm::store {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Reads a whole file as bytes; used below to search the database and its WAL for text that should
// be gone.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- opening

TEST(SessionDatabase, SchemaScriptIsTheExactBytes) {
  // Pins the script's length and its first and last bytes, so any change to the schema text has to
  // be made here as well.
  EXPECT_EQ(kSchema.size(), 1327u);
  EXPECT_EQ(kSchema.front(), '\n');
  EXPECT_TRUE(kSchema.ends_with(");\n"));
}

TEST(SessionDatabase, FreshFileHasExactlyTheScriptsTables) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);

  // SQLite keeps each CREATE text as written, minus "IF NOT EXISTS".
  std::vector<std::pair<std::string, std::string>> expected;
  // Each table statement is cut from "CREATE TABLE IF NOT EXISTS " to the next ");\n". The ")" is
  // kept and the ";" dropped, which matches how SQLite stores the text.
  std::string script(kSchema);
  std::size_t pos = 0;
  while ((pos = script.find("CREATE TABLE IF NOT EXISTS ", pos)) != std::string::npos) {
    auto end = script.find(");\n", pos);
    std::string stmt = script.substr(pos, end + 1 - pos);
    stmt.replace(0, std::string("CREATE TABLE IF NOT EXISTS ").size(), "CREATE TABLE ");
    // 13 is the length of "CREATE TABLE ", so the table name runs from there to the next space.
    auto name = stmt.substr(13, stmt.find(' ', 13) - 13);
    expected.emplace_back(name, stmt);
    // The search resumes at the end of the statement just taken, so each table is found once.
    pos = end;
  }
  ASSERT_EQ(expected.size(), 3u);

  RawDb raw(path);
  sqlite3_stmt* st = nullptr;
  // Objects are read in rowid order, so the tables must come out in the order the script creates
  // them.
  ASSERT_EQ(
      sqlite3_prepare_v2(raw.handle(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid",
                         -1, &st, nullptr),
      SQLITE_OK);
  std::vector<std::pair<std::string, std::string>> found, indexes;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    if (name == "sqlite_sequence") continue;  // AUTOINCREMENT's own bookkeeping
    std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    (type == "index" ? indexes : found).emplace_back(name, sql);
  }
  sqlite3_finalize(st);
  EXPECT_EQ(found, expected);
  // These indexes are not part of the script: the opening creates them separately, as the test on
  // older files below relies on.
  EXPECT_EQ(indexes, (std::vector<std::pair<std::string, std::string>>{
                         {"transcript_session_ts",
                          "CREATE INDEX transcript_session_ts ON transcript(session_id, ts_ms)"},
                         {"answer_session", "CREATE INDEX answer_session ON answer(session_id)"}}));
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

TEST(SessionDatabase, ConnectionSettingsApplyToThePooledConnection) {
  test::TempDir dir;
  auto store = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  auto pragma = [&](const char* sql) {
    return ok(
        store->pool().run_one<std::int64_t>([sql](sqlite::Connection& c) -> Result<std::int64_t> {
          auto q = c.query(sql);
          if (!q) return std::unexpected(q.error());
          auto row = q->step();
          if (!row) return std::unexpected(row.error());
          return q->int64(0);
        }));
  };
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(pragma("PRAGMA synchronous"), 1);  // NORMAL
  // The busy timeout is reported in milliseconds: the default options give 5000.
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), 5000);
}

TEST(SessionDatabase, SecondOpenKeepsDataAndSucceeds) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  {
    // This store is destroyed at the end of the block, so the open below starts from the file
    // alone.
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    auto id = ok(store->start_session());
    ok(store->insert_transcript(id, line(Speaker::Candidate, "hello", 10)));
  }
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  auto sessions = ok(store->list_sessions(10));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].lines, 1);
}

// A session the program never closed (it crashed while listening) showed "live" in History at
// every later start. The next opening ends it at its last line or answer.
TEST(SessionDatabase, ASessionLeftOpenIsEndedAtTheNextOpening) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  // The first open creates the schema; the rows below are then written raw, without the store.
  ASSERT_TRUE(open_ok(path));
  {
    RawDb raw(path);
    raw.exec(
        "INSERT INTO session (id, started_at, ended_at) VALUES "
        "(1, '2025-01-02 10:00:00', NULL), (2, '2025-01-02 11:00:00', NULL), "
        "(3, '2025-01-02 12:00:00', '2025-01-02 12:30:00'), (4, '2025-01-02 13:00:00', NULL), "
        "(5, '2025-01-02 14:00:00', NULL);"
        // 1: lines and an answer, the answer last; 4: lines only, one from before lines kept
        // their time (at 90.5 s of audio); 5: an answer only.
        "INSERT INTO transcript (session_id, channel, kind, text, ts_ms, created_at) VALUES "
        "(1, 'Interviewer', 'Final', 'a', 1000, '2025-01-02 10:01:00'), "
        "(1, 'Candidate', 'Final', 'b', 2000, '2025-01-02 10:02:00'), "
        "(3, 'Candidate', 'Final', 'c', 2000, '2025-01-02 12:40:00'), "
        "(4, 'Interviewer', 'Final', 'd', 90500, NULL), "
        "(4, 'Interviewer', 'Final', 'e', 30000, '2025-01-02 13:00:40');"
        "INSERT INTO answer (session_id, question, answer, provider, model, created_at) VALUES "
        "(1, 'q', 'a', 'p', 'm', '2025-01-02 10:03:00'), "
        "(5, 'q', 'a', 'p', 'm', '2025-01-02 14:05:00'), "
        "(NULL, 'q', 'a', 'p', 'm', '2025-01-02 23:00:00');");
  }
  // Expected ends: 1 at its answer, 10:03, later than its last line at 10:02. 2 has no rows, so it
  // ends at its start. 3 was already ended and keeps 12:30, although its line is later. 4 has a
  // line with no created_at at 90.5 s of audio, so start 13:00:00 plus 90.5 s gives 13:01:30,
  // later than line e. 5 ends at its answer, 14:05. The session-less answer changes nothing.
  ASSERT_TRUE(open_ok(path));
  RawDb raw(path);
  EXPECT_EQ(raw.text("SELECT group_concat(id || '=' || ended_at, ' ') FROM "
                     "(SELECT id, ended_at FROM session ORDER BY id)"),
            "1=2025-01-02 10:03:00 2=2025-01-02 11:00:00 3=2025-01-02 12:30:00 "
            "4=2025-01-02 13:01:30 5=2025-01-02 14:05:00");
}

// The history list and the per-session reads look rows up by session: without an index each
// summary scans the whole transcript table.
TEST(SessionDatabase, PerSessionReadsUseTheIndexesAlsoOnOlderFiles) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  {
    RawDb raw(path);
    // Running the script alone builds the tables without the indexes, as an older file had them;
    // the opening must add the indexes.
    raw.exec(std::string(kSchema));  // a file from before the indexes
  }
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  RawDb raw(path);
  // Collects the detail column (index 3) of EXPLAIN QUERY PLAN, one step per line, or returns the
  // prepare error instead.
  auto plan = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(raw.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) !=
        SQLITE_OK)
      return std::string("prepare failed: ") + sqlite3_errmsg(raw.handle());
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    return out;
  };
  struct Case {
    const char* sql;
    const char* uses;
  } cases[] = {
      {"SELECT count(*) FROM transcript t WHERE t.session_id = 1", "transcript_session_ts"},
      {"SELECT coalesce(max(t.ts_ms), 0) FROM transcript t WHERE t.session_id = 1",
       "transcript_session_ts"},
      {"SELECT count(*) FROM answer a WHERE a.session_id = 1", "answer_session"},
      {"SELECT id FROM answer WHERE session_id = 1 ORDER BY id", "answer_session"},
  };
  for (const auto& c : cases) {
    auto p = plan(c.sql);
    EXPECT_NE(p.find(c.uses), std::string::npos) << c.sql << "\n" << p;
    // A SCAN step would mean a full pass over the table; looking rows up through the index shows
    // as SEARCH instead.
    EXPECT_EQ(p.find("SCAN"), std::string::npos) << c.sql << "\n" << p;
  }
}

TEST(SessionDatabase, MigrationAddsTheMissingColumnAndOldRowsStayNull) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  {
    RawDb raw(path);
    // The old layout has no created_at on transcript and no answer table at all.
    raw.exec(
        "CREATE TABLE session (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL "
        "DEFAULT (datetime('now')), ended_at TEXT);"
        "CREATE TABLE transcript (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT "
        "NULL REFERENCES session(id), channel TEXT NOT NULL, kind TEXT NOT NULL, text TEXT NOT "
        "NULL, ts_ms INTEGER NOT NULL);"
        "INSERT INTO session DEFAULT VALUES;"
        "INSERT INTO transcript (session_id, channel, kind, text, ts_ms) VALUES (1, 'Interviewer', "
        "'Final', 'old line', 5);");
  }
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  // A line written after the migration gets a created_at text, while the old line keeps NULL.
  ok(store->insert_transcript(1, line(Speaker::Interviewer, "new line", 9)));
  RawDb raw(path);
  EXPECT_EQ(
      raw.text("SELECT count(*) FROM pragma_table_info('transcript') WHERE name = 'created_at'"),
      "1");
  EXPECT_EQ(raw.text("SELECT typeof(created_at) FROM transcript WHERE id = 1"), "null");
  EXPECT_EQ(raw.text("SELECT typeof(created_at) FROM transcript WHERE id = 2"), "text");
  // The answer table was missing too: the script made it.
  EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master WHERE name = 'answer'"), "1");
}

TEST(SessionDatabase, OpenFailuresAreStoreErrors) {
  test::TempDir dir;
  // blocker is a plain file, so a folder path through it cannot be created.
  test::write_file(dir.path() / "blocker", "a file, not a folder");
  test::write_file(dir.path() / "garbage.db", std::string(4096, 'x'));
  fs::create_directory(dir.path() / "tavik.db");
  struct Case {
    const char* name;
    fs::path path;
    const char* contains;
  } cases[] = {
      {"folder cannot exist", dir.path() / "blocker" / "sub" / "tavik.db", "(code: 14)"},
      {"not a database", dir.path() / "garbage.db", "(code: 26) file is not a database"},
      {"a directory", dir.path() / "tavik.db", "error returned from database: (code: "},
  };
  // Code 14 is SQLite's cannot-open result and 26 its not-a-database result. The directory case
  // only has to give some database code.
  for (const auto& c : cases) {
    auto s = open_store(c.path);
    ASSERT_FALSE(s) << c.name;
    // Every kind of failure arrives as the store's database error, with the "store:" prefix.
    EXPECT_TRUE(s.error().display().starts_with("store: error returned from database: (code: "))
        << c.name << ": " << s.error().display();
    EXPECT_NE(s.error().display().find(c.contains), std::string::npos)
        << c.name << ": " << s.error().display();
  }
}

// SQLite opens a file it may not write read-only without a word; every insert would then fail.
TEST(SessionDatabase, ReadOnlyFileIsRefused) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  {
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    ok(store->start_session());
  }
  test::ReadOnlyFile read_only(path);
  // Opening must fail with code 8 instead of succeeding in read-only mode.
  auto s = open_store(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(),
            "store: error returned from database: (code: 8) attempt to write a readonly database");
}

TEST(SessionDatabase, FilesAreCreatedPrivate) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  // A umask of 022 alone would leave the files readable by others; the store must still end with
  // 0600. The mask is restored right after the open.
  auto old = ::umask(022);
  auto store = open_ok(path);
  ::umask(old);
  ASSERT_TRUE(store);
  // A write makes sure the -wal and -shm files exist before their modes are checked.
  ok(store->start_session());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    auto p = path.string() + suffix;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

// ---- operations

TEST(SessionStoreOps, SessionsCountTheirLinesAndAnswers) {
  test::TempDir dir;
  auto store = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  auto s1 = ok(store->start_session());
  auto s2 = ok(store->start_session());
  // Session ids start at 1 and follow insert order.
  EXPECT_EQ(s1, 1);
  EXPECT_EQ(s2, 2);
  ok(store->insert_transcript(s1, line(Speaker::Interviewer, "q one", 1200)));
  ok(store->insert_transcript(s1, line(Speaker::Candidate, "a one", 4500)));
  // Lines need not arrive in time order. The duration checked below is the largest ts_ms, 4500,
  // not the last one inserted.
  ok(store->insert_transcript(s1, line(Speaker::Candidate, "earlier", 300)));
  ok(store->insert_answer(s2, "q", "a", "openai", "gpt"));
  ok(store->insert_answer(std::nullopt, "free", "standing", "groq", "llama"));
  ok(store->end_session(s1));

  auto sessions = ok(store->list_sessions(50));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].id, s2);  // newest first
  EXPECT_EQ(sessions[0].answers, 1);
  EXPECT_EQ(sessions[0].lines, 0);
  // A session with no lines has a duration of 0.
  EXPECT_EQ(sessions[0].duration_ms, 0);
  EXPECT_FALSE(sessions[0].ended_at);
  EXPECT_EQ(sessions[0].started_at.size(), 19u);  // YYYY-MM-DD HH:MM:SS
  EXPECT_EQ(sessions[1].id, s1);
  EXPECT_EQ(sessions[1].lines, 3);
  EXPECT_EQ(sessions[1].answers, 0);  // the session-less answer counts nowhere
  EXPECT_EQ(sessions[1].duration_ms, 4500);
  EXPECT_TRUE(sessions[1].ended_at);

  // A limit of 0 gives an empty list rather than an error.
  EXPECT_TRUE(ok(store->list_sessions(0)).empty());
  EXPECT_EQ(ok(store->list_sessions(1)).size(), 1u);
}

TEST(SessionStoreOps, AnswersListNewestFirstWithLimitAndPerSessionOldestFirst) {
  test::TempDir dir;
  auto store = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  auto s = ok(store->start_session());
  // Every third answer, 50 of the 150, belongs to s; the rest have no session.
  for (int i = 1; i <= 150; ++i) {
    std::optional<std::int64_t> sid;
    if (i % 3 == 0) sid = s;
    ok(store->insert_answer(sid, "q" + std::to_string(i), "a", "p", "m"));
  }
  auto recent = ok(store->recent_answers(100));
  ASSERT_EQ(recent.size(), 100u);
  // Newest first by id: the limit of 100 keeps ids 150 down to 51.
  for (std::size_t i = 0; i < recent.size(); ++i) EXPECT_EQ(recent[i].id, 150 - std::int64_t(i));
  EXPECT_EQ(recent[0].question, "q150");
  EXPECT_EQ(recent[0].session_id, s);
  // Answer 149 is not a multiple of 3, so it has no session.
  EXPECT_FALSE(recent[1].session_id);
  EXPECT_TRUE(ok(store->recent_answers(0)).empty());

  auto mine = ok(store->answers_for_session(s));
  ASSERT_EQ(mine.size(), 50u);
  EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end(),
                             [](const AnswerRow& a, const AnswerRow& b) { return a.id < b.id; }));
  // A negative id, an id with no session and 0 all give an empty list, not an error.
  for (std::int64_t none : {std::int64_t{-1}, s + 1, std::int64_t{0}})
    EXPECT_TRUE(ok(store->answers_for_session(none)).empty()) << none;
}

TEST(SessionStoreOps, EndingTwiceKeepsTheLaterTimeAndUnknownIdsChangeNothing) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  auto s = ok(store->start_session());
  ok(store->end_session(s));
  RawDb raw(path);
  // An old time is written directly, so the second end_session visibly replaces it with the
  // current time.
  raw.exec("UPDATE session SET ended_at = '2000-01-01 00:00:00'");
  ok(store->end_session(s));
  EXPECT_NE(raw.text("SELECT ended_at FROM session"), "2000-01-01 00:00:00");
  // Unknown ids succeed and change nothing, for ending, deleting answers and deleting sessions.
  ok(store->end_session(99));
  ok(store->delete_answer(99));
  ok(store->delete_session(99));
  EXPECT_EQ(ok(store->list_sessions(10)).size(), 1u);
}

TEST(SessionStoreOps, ForeignKeysRefuseRowsOfMissingSessions) {
  test::TempDir dir;
  auto store = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  auto r1 = test::result(store->insert_transcript(7, line(Speaker::Candidate, "x", 1)));
  auto r2 = test::result(store->insert_answer(7, "q", "a", "p", "m"));
  for (const auto& r : {r1, r2}) {
    ASSERT_FALSE(r);
    // Code 787 is SQLite's foreign key failure, which comes from the pool turning foreign_keys on.
    EXPECT_EQ(r.error().display(),
              "store: error returned from database: (code: 787) FOREIGN KEY constraint failed");
  }
}

TEST(SessionStoreOps, DeleteSessionRemovesItsLinesAndAnswersOnly) {
  test::TempDir dir;
  auto store = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  auto keep = ok(store->start_session());
  auto gone = ok(store->start_session());
  ok(store->insert_transcript(keep, line(Speaker::Candidate, "kept", 1)));
  ok(store->insert_transcript(gone, line(Speaker::Candidate, "dropped", 1)));
  ok(store->insert_answer(keep, "q", "a", "p", "m"));
  ok(store->insert_answer(gone, "q", "a", "p", "m"));
  ok(store->insert_answer(std::nullopt, "q", "a", "p", "m"));
  // Removes gone's line and answer. keep's rows and the session-less answer stay.
  ok(store->delete_session(gone));

  auto data = ok(store->export_all());
  ASSERT_EQ(data.sessions.size(), 1u);
  EXPECT_EQ(data.sessions[0].id, keep);
  ASSERT_EQ(data.sessions[0].transcript.size(), 1u);
  // keep's answer plus the session-less one.
  EXPECT_EQ(data.answers.size(), 2u);

  ok(store->delete_answer(data.answers[0].id));
  // In ascending order answers[0] is keep's answer, id 1; one answer is left after deleting it.
  EXPECT_EQ(ok(store->recent_answers(10)).size(), 1u);
}

TEST(SessionStoreOps, ExportHoldsEverythingInAscendingOrder) {
  test::TempDir dir;
  auto store = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  // Even an empty store exports a 19-character exported_at.
  auto empty = ok(store->export_all());
  EXPECT_EQ(empty.exported_at.size(), 19u);
  EXPECT_TRUE(empty.sessions.empty());
  EXPECT_TRUE(empty.answers.empty());

  auto a = ok(store->start_session());
  auto b = ok(store->start_session());
  ok(store->insert_transcript(b, line(Speaker::Interviewer, "b1", 10)));
  ok(store->insert_transcript(a, line(Speaker::Candidate, "a1", 20, TranscriptKind::Partial)));
  ok(store->insert_transcript(b, line(Speaker::Candidate, "b2", 30)));
  ok(store->end_session(a));
  // Odd i gives q1 and q3 to session a; the rest have no session. The export still lists all five
  // answers in id order.
  for (int i = 0; i < 5; ++i)
    ok(store->insert_answer(i % 2 ? std::optional(a) : std::nullopt, "q" + std::to_string(i), "a",
                            "p", "m"));

  auto data = ok(store->export_all());
  ASSERT_EQ(data.sessions.size(), 2u);
  EXPECT_EQ(data.sessions[0].id, a);
  EXPECT_TRUE(data.sessions[0].ended_at);
  EXPECT_FALSE(data.sessions[1].ended_at);
  // Lines are grouped under their session in insert order, with channel and kind written as text.
  EXPECT_EQ(data.sessions[0].transcript,
            (std::vector<ExportLine>{{"Candidate", "Partial", "a1", 20}}));
  EXPECT_EQ(data.sessions[1].transcript,
            (std::vector<ExportLine>{{"Interviewer", "Final", "b1", 10},
                                     {"Candidate", "Final", "b2", 30}}));
  ASSERT_EQ(data.answers.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(data.answers[i].question, "q" + std::to_string(i));
}

TEST(SessionStoreOps, WipeEmptiesEverythingAndIdsKeepRising) {
  test::TempDir dir;
  auto store = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  std::int64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    last = ok(store->start_session());
    ok(store->insert_transcript(last, line(Speaker::Candidate, "x", 1)));
    ok(store->insert_answer(last, "q", "a", "p", "m"));
  }
  ok(store->wipe_all());
  EXPECT_TRUE(ok(store->list_sessions(10)).empty());
  EXPECT_TRUE(ok(store->recent_answers(10)).empty());
  auto data = ok(store->export_all());
  EXPECT_TRUE(data.sessions.empty() && data.answers.empty());

  auto next = ok(store->start_session());
  // Ids are not reused after a wipe: the sessions had ids 1 to 3, so the next one is above 3.
  EXPECT_GT(next, last);
  ok(store->insert_answer(next, "q", "a", "p", "m"));
  // Answers 1 to 3 were wiped, and the next answer still gets id 4.
  EXPECT_EQ(ok(store->recent_answers(1))[0].id, 4);
}

// A wipe six minutes into listening begins the session anew; History then gave it the six
// minutes before the wipe ("~6 min" for 36 s), since its lines kept the capture's clock.
TEST(SessionStoreOps, ASessionBegunAnewByAWipeIsMeasuredByItsOwnLines) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  RawDb raw(path);
  auto s = ok(store->start_session());
  // Makes the session look as if it started 360 s ago.
  raw.exec("UPDATE session SET started_at = datetime('now', '-360 seconds')");
  ok(store->insert_transcript(s, line(Speaker::Interviewer, "before", 300'000)));
  // Wiping with the live session keeps s and measures it from the wipe. The line at 396 s less the
  // 360 s already passed gives about 36 s; the range allows for clock rounding.
  ok(store->wipe_all(s));
  ok(store->insert_transcript(s, line(Speaker::Interviewer, "after", 396'000)));
  auto sessions = ok(store->list_sessions(10));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_GE(sessions[0].duration_ms, 34'000);
  EXPECT_LE(sessions[0].duration_ms, 37'000);

  // A minute on, a second wipe: measured from there.
  raw.exec("UPDATE session SET started_at = datetime('now', '-60 seconds')");
  // The first wipe came 360 s into the capture, and a minute later puts the second near 420 s. The
  // line at 431 s then measures about 11 s.
  ok(store->wipe_all(s));
  ok(store->insert_transcript(s, line(Speaker::Candidate, "again", 431'000)));
  sessions = ok(store->list_sessions(10));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_GE(sessions[0].duration_ms, 8'000);
  EXPECT_LE(sessions[0].duration_ms, 11'000);

  // A session started after a wipe keeps the capture's clock.
  ok(store->wipe_all());
  // A plain wipe leaves no offset for a session begun later, so its duration is simply the line's
  // 20,000 ms.
  auto next = ok(store->start_session());
  ok(store->insert_transcript(next, line(Speaker::Interviewer, "fresh", 20'000)));
  EXPECT_EQ(ok(store->list_sessions(10))[0].duration_ms, 20'000);
}

TEST(SessionStoreOps, DeletedTextLeavesNoTraceOnDisk) {
  // The marker is searched for as raw bytes in the file and its WAL after the deletion, so it must
  // be gone from disk, not only from query results.
  const std::string marker = "ZEBRA-QUOKKA-7731";
  struct Case {
    const char* name;
    bool wipe;
  } cases[] = {{"delete_session", false}, {"wipe_all", true}};
  for (const auto& c : cases) {
    test::TempDir dir;
    auto path = dir.path() / "tavik.db";
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    auto s = ok(store->start_session());
    // Each line carries the marker with a number, spread over 50 rows, plus one answer that holds
    // it in both fields.
    for (int i = 0; i < 50; ++i)
      ok(store->insert_transcript(s, line(Speaker::Candidate, marker + std::to_string(i), i)));
    ok(store->insert_answer(s, marker, marker, "p", "m"));
    if (c.wipe) {
      ok(store->wipe_all());
    } else {
      ok(store->delete_session(s));
    }
    for (const char* suffix : {"", "-wal"}) {
      auto p = path.string() + suffix;
      // A WAL file that is not there has nothing to search.
      if (!fs::exists(p)) continue;
      EXPECT_EQ(slurp(p).find(marker), std::string::npos) << c.name << " left text in " << p;
    }
  }
}

TEST(SessionStoreOps, StoredValueOfTheWrongTypeFailsTheRead) {
  struct Case {
    const char* name;
    const char* sql;  // run on a raw connection after one session exists
    bool answers;     // the read that must fail: recent_answers, else list_sessions
    const char* contains;
  } cases[] = {
      {"blob created_at",
       "INSERT INTO answer (question, answer, provider, model, created_at) "
       "VALUES ('q', 'a', 'p', 'm', x'00')",
       true, "decoding column 6: mismatched types; expected SQL type `TEXT`, found `BLOB`"},
      {"blob provider",
       "INSERT INTO answer (question, answer, provider, model) VALUES ('q', 'a', "
       "x'6869', 'm')",
       true, "decoding column 4"},
      {"blob started_at",
       "INSERT INTO transcript (session_id, channel, kind, text, ts_ms) "
       "VALUES (1, 'Candidate', 'Final', 't', 1); UPDATE session SET "
       "started_at = x'00'",
       false, "decoding column 1"},
      {"text ts_ms",
       "INSERT INTO transcript (session_id, channel, kind, text, ts_ms) VALUES (1, "
       "'Candidate', 'Final', 't', 'late')",
       false, "decoding column 5: mismatched types; expected SQL type `INTEGER`, found `TEXT`"},
      {"blob ended_at", "UPDATE session SET ended_at = x'01'", false, "decoding column 2"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto path = dir.path() / "tavik.db";
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    ok(store->start_session());
    // The temporary raw connection runs the statement and closes at the end of this line, before
    // the store reads.
    RawDb(path).exec(c.sql);
    std::string err;
    if (c.answers) {
      auto r = test::result(store->recent_answers(10));
      ASSERT_FALSE(r) << c.name;
      err = r.error().display();
    } else {
      auto r = test::result(store->list_sessions(10));
      ASSERT_FALSE(r) << c.name;
      err = r.error().display();
    }
    // Each read fails on the first value of the wrong type. The error names the column by its
    // position in that read's row, as the cases list them.
    EXPECT_TRUE(err.starts_with("store: error occurred while decoding column"))
        << c.name << ": " << err;
    EXPECT_NE(err.find(c.contains), std::string::npos) << c.name << ": " << err;
  }
}

}  // namespace
}  // namespace tolm::store

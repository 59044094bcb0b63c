// A database file damaged inside its pages, as a failing disk or a cut-off write leaves it: the
// pages are overwritten in a real file, and the store finds the damage at opening or at the
// first statement that meets it, keeps the file aside byte for byte and carries on with a new
// one holding what could still be read.
#include "store/repair.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/process_run.h"
#include "store/export.h"
#include "tests/store/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace tolm::store {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr int kPage = 4096;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Pages of the file (numbered from 1) overwritten with bytes no page begins with.
void damage_pages(const fs::path& file, int first, int last) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  for (int page = first; page <= last; ++page) {
    f.seekp(std::streamoff(page - 1) * kPage);
    f << std::string(kPage, '\xA5');
  }
}

// The b-tree pages of a table or index in the order a scan reads them: page number and rows.
struct Leaf {
  int page = 0;
  int rows = 0;
};
std::vector<Leaf> leaves_of(const fs::path& file, const std::string& name) {
  RawDb raw(file);
  std::vector<Leaf> out;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT pageno, ncell FROM dbstat WHERE name = '" + name +
                          "' AND pagetype = 'leaf' ORDER BY path";
  if (sqlite3_prepare_v2(raw.handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW)
    out.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)});
  sqlite3_finalize(st);
  return out;
}
int root_of(const fs::path& file, const std::string& name) {
  RawDb raw(file);
  return std::atoi(
      raw.text("SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'").c_str());
}

// A history of three sessions: 3,000 lines (ids 1..3000) over many pages, and 30 answers.
void fill(const fs::path& file) {
  auto s = open_ok(file);
  ASSERT_TRUE(s);
  RawDb raw(file);
  raw.exec(
      "BEGIN;"
      "INSERT INTO session (started_at, ended_at) VALUES ('2025-01-02 03:04:05', NULL), "
      "('2025-01-03 03:04:05', '2025-01-03 04:00:00'), ('2025-01-04 03:04:05', NULL);"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
      "INSERT INTO transcript (session_id, channel, kind, text, ts_ms, created_at) "
      "SELECT i / 1000 + 1, 'Interviewer', 'Final', 'line ' || i || ' tell me about a time you "
      "had to debug something hard in production', i * 100, '2025-01-02 03:04:05' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 29) "
      "INSERT INTO answer (session_id, question, answer, provider, model) "
      "SELECT i / 10 + 1, 'q' || i, 'a' || i, 'openai', 'gpt-4o' FROM n;"
      "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
}

// The sqlite3 program and this build's page reader, which its recovery reads pages with.
RecoveryTools tools() {
  return {process::find_on_path("sqlite3").value_or(""), TOLM_PAGE_READER};
}

struct Repairs {
  PoolOptions options(int samples = kCheckSamples, RecoveryTools recovery = tools()) {
    PoolOptions o;
    o.check_samples = samples;
    o.recovery = std::move(recovery);
    o.clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1735787045));
    };
    o.repaired = [this](const Repair& r) { seen.push_back(r); };
    return o;
  }
  std::vector<Repair> seen;
};

std::set<std::int64_t> line_ids(const fs::path& file) {
  RawDb raw(file);
  std::set<std::int64_t> ids;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw.handle(), "SELECT id FROM transcript", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) ids.insert(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return ids;
}

// The issue's own file: pages 3 to 6 overwritten (the roots of the id counters, the lines, the
// answers and an index). The look at opening finds it, and the store opens on a new file.
TEST(StoreRepair, DamageFoundAtOpeningIsKeptAsideAndANewFileHoldsWhatCanBeRead) {
  test::TempDir dir;
  const fs::path db = dir.path() / "tavik.db";
  fill(db);
  damage_pages(db, 3, 6);
  const std::string damaged = slurp(db);

  Repairs repairs;
  auto store = open_ok(db, repairs.options());
  ASSERT_TRUE(store);
  ASSERT_EQ(repairs.seen.size(), 1u);
  const Repair& r = repairs.seen[0];
  EXPECT_EQ(r.kept, dir.path() / "tavik.db.bad-20250102-030405");
  EXPECT_TRUE(r.damage.starts_with("store: error returned from database: (code: 11)")) << r.damage;
  EXPECT_EQ(slurp(r.kept), damaged);  // kept as it was
  EXPECT_FALSE(fs::exists(db.string() + ".new"));

  // The sessions' pages were not touched: all three came over, with their times.
  EXPECT_EQ(r.salvaged.sessions, 3);
  auto sessions = ok(store->list_sessions(50));
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[2].started_at, "2025-01-02 03:04:05");
  EXPECT_EQ(sessions[1].ended_at, std::optional<std::string>("2025-01-03 04:00:00"));
  // The new file is whole, and works for reads, writes and the export.
  RawDb raw(db);
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  ok(store->insert_answer(3, "q", "a", "openai", "gpt-4o"));
  EXPECT_EQ(ok(store->recent_answers(10)).size(), std::size_t(r.salvaged.answers + 1));
  EXPECT_EQ(ok(store->export_all()).sessions.size(), 3u);
}

// A leaf in the middle of the lines, which the bounded look at opening does not read: the
// export meets it, the file is repaired, and the export reads everything else.
TEST(StoreRepair, AReadThatMeetsDamageReadsEverythingElseFromTheNewFile) {
  test::TempDir dir;
  const fs::path db = dir.path() / "tavik.db";
  fill(db);
  const auto leaves = leaves_of(db, "transcript");
  ASSERT_GT(leaves.size(), 10u);
  const std::size_t middle = leaves.size() / 2;
  std::int64_t first_lost = 1;
  for (std::size_t i = 0; i < middle; ++i) first_lost += leaves[i].rows;
  const std::int64_t lost = leaves[middle].rows;
  damage_pages(db, leaves[middle].page, leaves[middle].page);
  const std::string damaged = slurp(db);

  Repairs repairs;
  auto store = open_ok(db, repairs.options(0));  // both ends only
  ASSERT_TRUE(store);
  EXPECT_TRUE(repairs.seen.empty());

  test::TempDir out;
  auto w = std::make_shared<ExportWriter>(out.path());
  ASSERT_TRUE(test::result(store->export_to(w)));
  auto written = w->finish();
  ASSERT_TRUE(written);
  ASSERT_EQ(repairs.seen.size(), 1u);
  // The leaf's rows are named in the lines' index: the repair knows what it could not carry over.
  EXPECT_EQ(repairs.seen[0].salvaged, (Salvaged{3, 3000 - lost, 30, lost, 0, 0, ""}));
  EXPECT_EQ(slurp(repairs.seen[0].kept), damaged);

  // Exactly the rows of the damaged leaf are missing, from the file and from the document,
  // which is whole JSON written once, not twice.
  const auto ids = line_ids(db);
  EXPECT_EQ(ids.size(), std::size_t(3000 - lost));
  for (std::int64_t id = first_lost; id < first_lost + lost; ++id) EXPECT_FALSE(ids.contains(id));
  EXPECT_TRUE(ids.contains(first_lost - 1));
  EXPECT_TRUE(ids.contains(first_lost + lost));
  auto doc = json::parse_strict(slurp(*written));
  ASSERT_TRUE(doc) << doc.error();
  std::size_t exported = 0;
  for (const auto& s : (*doc)["sessions"]) exported += s["transcript"].size();
  EXPECT_EQ(exported, std::size_t(3000 - lost));
  EXPECT_EQ((*doc)["answers"].size(), 30u);

  // Ids go on from the highest given out before.
  ok(store->insert_transcript(3, line(Speaker::Candidate, "after", 1)));
  EXPECT_EQ(*line_ids(db).rbegin(), 3001);
}

// A write that meets the damage (here the root of the answers, read by a connection opened
// after the file was damaged) is stored in the new file: an answer acknowledged is kept.
TEST(StoreRepair, AWriteThatMeetsDamageIsStoredInTheNewFile) {
  test::TempDir dir;
  const fs::path db = dir.path() / "tavik.db";
  fill(db);
  Repairs repairs;
  PoolOptions o = repairs.options();
  // Each statement gets a connection of its own, which reads the file as it is now.
  o.max_lifetime = std::chrono::milliseconds(1);
  auto store = open_ok(db, o);
  ASSERT_TRUE(store);
  damage_pages(db, root_of(db, "answer"), root_of(db, "answer"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  auto stored =
      test::result(store->insert_answer(2, "what went wrong?", "the disk", "openai", "gpt-4o"));
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_EQ(repairs.seen.size(), 1u);
  EXPECT_EQ(repairs.seen[0].salvaged.sessions, 3);
  EXPECT_EQ(repairs.seen[0].salvaged.lines, 3000);
  auto answers = ok(store->recent_answers(100));
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0].question, "what went wrong?");
  EXPECT_GT(answers[0].id, 30);  // after every id the damaged file gave out
}

// Lines and answers whose session row is lost keep a session of their own in the new file.
TEST(StoreRepair, RowsWhoseSessionIsLostGetASessionRow) {
  test::TempDir dir;
  const fs::path db = dir.path() / "tavik.db";
  fill(db);
  damage_pages(db, root_of(db, "session"), root_of(db, "session"));
  Repairs repairs;
  auto store = open_ok(db, repairs.options());
  ASSERT_TRUE(store);
  ASSERT_EQ(repairs.seen.size(), 1u);
  EXPECT_EQ(repairs.seen[0].salvaged, (Salvaged{0, 3000, 30, 0, 0, 3, ""}));
  auto sessions = ok(store->list_sessions(50));
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].lines, 1000);
  EXPECT_EQ(sessions[0].answers, 10);
  EXPECT_EQ(sessions[0].started_at, "2025-01-02 03:04:05");
  RawDb raw(db);
  EXPECT_EQ(raw.text("PRAGMA foreign_key_check"), "");
}

// One damaged page of the lines or the answers used to hide every row beneath it: a damaged root
// lost the whole table, an interior page the leaves below it. SQLite's recovery reads every
// intact leaf page, so only the rows of a damaged leaf are lost, and the repair says how many.
class EveryIntactLeaf : public ::testing::Test {
 protected:
  // 20,000 lines and 2,000 long answers: both tables three pages deep (root, interior, leaves).
  static void SetUpTestSuite() {
    template_ = new test::TempDir;
    auto s = open_ok(file());
    ASSERT_TRUE(s);
    RawDb raw(file());
    raw.exec(
        "BEGIN;"
        "INSERT INTO session (started_at, ended_at) VALUES ('2025-01-02 03:04:05', "
        "'2025-01-02 04:00:00'), ('2025-01-03 03:04:05', '2025-01-03 04:00:00');"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
        "INSERT INTO transcript (session_id, channel, kind, text, ts_ms, created_at) "
        "SELECT i / 10000 + 1, 'Interviewer', 'Final', 'line ' || i || ' tell me about a time "
        "you had to debug something hard in production', i * 100, '2025-01-02 03:04:05' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
        "INSERT INTO answer (session_id, question, answer, provider, model) "
        "SELECT i / 1000 + 1, 'q' || i, 'answer ' || i || ' ' || printf('%.1200c', 'x'), "
        "'openai', 'gpt-4o' FROM n;"
        "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
  }
  static void TearDownTestSuite() { delete template_; }
  static fs::path file() { return template_->path() / "tavik.db"; }

  struct Page {
    int number = 0;
    int rows = 0;  // on a leaf
  };
  static std::vector<Page> pages_of(const std::string& table, const std::string& type) {
    RawDb raw(file());
    std::vector<Page> out;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT pageno, ncell FROM dbstat WHERE name = '" + table +
                            "' AND pagetype = '" + type + "' ORDER BY path";
    sqlite3_prepare_v2(raw.handle(), sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      out.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)});
    sqlite3_finalize(st);
    return out;
  }

  static inline test::TempDir* template_ = nullptr;
};

TEST_F(EveryIntactLeaf, RootInteriorAndLeafPagesOfTheLinesAndTheAnswers) {
  struct Case {
    std::string what;
    std::string table;
    int page;
    int lost;  // the rows on that page, when it is a leaf
    RecoveryTools recovery = tools();
  };
  std::vector<Case> cases;
  for (const std::string table : {"transcript", "answer"}) {
    const auto interior = pages_of(table, "internal");
    const auto leaves = pages_of(table, "leaf");
    ASSERT_GE(interior.size(), 2u) << table << " is not three pages deep";
    const int root = root_of(file(), table);
    const Page leaf = leaves[leaves.size() / 2];
    cases.push_back({table + " root", table, root, 0});
    cases.push_back({table + " interior page", table,
                     interior[0].number == root ? interior[1].number : interior[0].number, 0});
    cases.push_back({table + " leaf", table, leaf.number, leaf.rows});
  }
  // Without the sqlite3 program the repair reads the trees: nothing beneath the lines' root, and
  // it says so.
  cases.push_back(
      {"transcript root, no recovery", "transcript", root_of(file(), "transcript"), 20000, {}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path db = dir.path() / "tavik.db";
    fs::copy_file(file(), db);
    damage_pages(db, c.page, c.page);
    Repairs repairs;
    auto store = open_ok(db, repairs.options(kCheckSamples, c.recovery));
    ASSERT_TRUE(store);
    // A leaf the look at opening passes by is met by the first read of everything.
    ASSERT_TRUE(test::result(store->export_all()));
    ASSERT_EQ(repairs.seen.size(), 1u);
    const Salvaged& got = repairs.seen[0].salvaged;
    const bool lines = c.table == "transcript";
    EXPECT_EQ(got.sessions, 2);
    EXPECT_EQ(got.lines, 20000 - (lines ? c.lost : 0));
    EXPECT_EQ(got.answers, 2000 - (lines ? 0 : c.lost));
    EXPECT_EQ(got.lines_lost, lines ? c.lost : 0);
    EXPECT_EQ(got.answers_lost, lines ? 0 : c.lost);
    EXPECT_EQ(got.sessions_rebuilt, 0);
    EXPECT_EQ(got.unrecovered,
              c.recovery.program.empty() ? "the sqlite3 program is not installed" : "");
    // The new file is whole and holds exactly that.
    RawDb raw(db);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.text("SELECT count(*) FROM transcript"), std::to_string(got.lines));
    EXPECT_EQ(raw.text("SELECT count(*) FROM answer"), std::to_string(got.answers));
    EXPECT_EQ(raw.text("SELECT count(*) FROM answer WHERE length(answer) < 1200"), "0");
    // Nothing of the recovery's work is left beside the file.
    EXPECT_FALSE(fs::exists(db.string() + ".recover"));
  }
}

// The log line says what came over and, when that is so, what could not.
TEST(StoreRepair, TheSummarySaysWhatCouldNotBeCarriedOver) {
  EXPECT_EQ(salvage_summary({3, 20000, 400, 0, 0, 0, ""}), "3 sessions, 20000 lines, 400 answers");
  EXPECT_EQ(salvage_summary({2, 19969, 398, 31, 2, 1, "the sqlite3 program is not installed"}),
            "2 sessions, 19969 lines, 398 answers; 31 lines could not be carried over; 2 answers "
            "could not be carried over; the rows of 1 sessions could not be carried over, so those "
            "sessions are dated by their lines and answers; rows beneath damaged pages were not "
            "looked for, as SQLite's recovery could not run (the sqlite3 program is not "
            "installed)");
}

}  // namespace
}  // namespace tolm::store

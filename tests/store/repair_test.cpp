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

struct Repairs {
  PoolOptions options(int samples = kCheckSamples) {
    PoolOptions o;
    o.check_samples = samples;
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
  EXPECT_EQ(repairs.seen[0].salvaged, (Salvaged{3, 3000 - lost, 30}));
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
  EXPECT_EQ(repairs.seen[0].salvaged, (Salvaged{0, 3000, 30}));
  auto sessions = ok(store->list_sessions(50));
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].lines, 1000);
  EXPECT_EQ(sessions[0].answers, 10);
  EXPECT_EQ(sessions[0].started_at, "2025-01-02 03:04:05");
  RawDb raw(db);
  EXPECT_EQ(raw.text("PRAGMA foreign_key_check"), "");
}

}  // namespace
}  // namespace tolm::store

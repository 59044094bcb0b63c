#include "store/repair.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "store/schema.h"

namespace tolm::store {

namespace fs = std::filesystem;
using sqlite::Connection;

namespace {

// One statement of its own, outside the connection's cache: the repair's statements run once.
class Stmt {
 public:
  Stmt(Connection& c, const char* sql) : c_(c) {
    if (sqlite3_prepare_v2(c.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      error_ = c.last_error();
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  // A row, the end (false), or the failure.
  Result<bool> step() {
    if (!stmt_) return fail(error_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(c_.last_error());
  }
  void reset() {
    if (stmt_) sqlite3_reset(stmt_);
  }
  void bind(int index, std::int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, v);
  }
  // Reads every column of the row, long texts and all, as a reader of the row would.
  void touch_columns() const {
    for (int i = 0, n = sqlite3_column_count(stmt_); i < n; ++i) {
      if (sqlite3_column_type(stmt_, i) == SQLITE_TEXT) (void)sqlite3_column_text(stmt_, i);
      (void)sqlite3_column_bytes(stmt_, i);
    }
  }
  std::optional<std::int64_t> int64(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, column);
  }

 private:
  Connection& c_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

// Every row `sql` gives (with `arg` bound to its one parameter, if any), each column read; the
// first column of the last row, when it is an integer.
Result<std::optional<std::int64_t>> read_rows(Connection& c, const char* sql,
                                              std::optional<std::int64_t> arg = {}) {
  Stmt s(c, sql);
  if (arg) s.bind(1, *arg);
  std::optional<std::int64_t> key;
  while (TRY(s.step())) {
    s.touch_columns();
    key = s.int64(0);
  }
  return key;
}

// A table or an index over one integer key: its two ends, and rows spread between them. Each
// query walks from the root to one leaf.
struct Tree {
  const char* first;  // the row with the smallest key, the key first
  const char* last;   // the row with the largest key
  const char* at;     // the first row at or after a key, every column
};

constexpr std::array<Tree, 5> kTrees{{
    {"SELECT * FROM session ORDER BY id LIMIT 1", "SELECT * FROM session ORDER BY id DESC LIMIT 1",
     "SELECT * FROM session WHERE id >= ? ORDER BY id LIMIT 1"},
    {"SELECT * FROM transcript ORDER BY id LIMIT 1",
     "SELECT * FROM transcript ORDER BY id DESC LIMIT 1",
     "SELECT * FROM transcript WHERE id >= ? ORDER BY id LIMIT 1"},
    {"SELECT * FROM answer ORDER BY id LIMIT 1", "SELECT * FROM answer ORDER BY id DESC LIMIT 1",
     "SELECT * FROM answer WHERE id >= ? ORDER BY id LIMIT 1"},
    {"SELECT session_id, ts_ms FROM transcript INDEXED BY transcript_session_ts "
     "ORDER BY session_id, ts_ms LIMIT 1",
     "SELECT session_id, ts_ms FROM transcript INDEXED BY transcript_session_ts "
     "ORDER BY session_id DESC, ts_ms DESC LIMIT 1",
     "SELECT session_id, ts_ms FROM transcript INDEXED BY transcript_session_ts "
     "WHERE session_id >= ? ORDER BY session_id, ts_ms LIMIT 1"},
    {"SELECT session_id FROM answer INDEXED BY answer_session ORDER BY session_id LIMIT 1",
     "SELECT session_id FROM answer INDEXED BY answer_session ORDER BY session_id DESC LIMIT 1",
     "SELECT session_id FROM answer INDEXED BY answer_session WHERE session_id >= ? "
     "ORDER BY session_id LIMIT 1"},
}};

Result<void> look_at(Connection& c, const Tree& t, int samples) {
  const auto low = TRY(read_rows(c, t.first));
  const auto high = TRY(read_rows(c, t.last));
  if (!low || !high || *high < *low) return {};
  const auto span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
  for (int k = 1; k <= samples; ++k) {
    const auto step = span / std::uint64_t(samples + 1) * std::uint64_t(k);
    TRY(read_rows(c, t.at, static_cast<std::int64_t>(static_cast<std::uint64_t>(*low) + step)));
  }
  return {};
}

// What a seek to the first row after a key meets.
enum class Seek { Row, End, Broken };

struct Table {
  const char* name;
  const char* from;    // the rows from a key on, in key order; the key first
  const char* seek;    // the first key from a key on
  const char* insert;  // the same columns into the new file
  // The table's rows among those SQLite's recovery could not place, told by their shape (field
  // count and each field's type; the id column is stored as NULL, the row id holds it); the same
  // columns. A line written before lines had their own time has six fields.
  const char* lost;
  // The row ids the table's index holds, read from the index alone.
  const char* indexed;
  std::int64_t Salvaged::*count;
  std::int64_t Salvaged::*lost_count;
};

constexpr std::array<Table, 3> kTables{{
    {"session", "SELECT id, started_at, ended_at FROM session WHERE id >= ? ORDER BY id",
     "SELECT id FROM session WHERE id >= ? ORDER BY id LIMIT 1",
     "INSERT INTO session (id, started_at, ended_at) VALUES (?, ?, ?)",
     "SELECT id, c1, c2 FROM lost_and_found WHERE nfield = 3 AND id IS NOT NULL AND c0 IS NULL "
     "AND typeof(c1) = 'text' AND typeof(c2) IN ('text', 'null')",
     nullptr, &Salvaged::sessions, nullptr},
    {"transcript",
     "SELECT id, session_id, channel, kind, text, ts_ms, created_at FROM transcript WHERE id >= ? "
     "ORDER BY id",
     "SELECT id FROM transcript WHERE id >= ? ORDER BY id LIMIT 1",
     "INSERT INTO transcript (id, session_id, channel, kind, text, ts_ms, created_at) "
     "VALUES (?, ?, ?, ?, ?, ?, ?)",
     "SELECT id, c1, c2, c3, c4, c5, c6 FROM lost_and_found WHERE nfield IN (6, 7) AND id IS NOT "
     "NULL AND c0 IS NULL AND typeof(c1) = 'integer' AND typeof(c2) = 'text' AND typeof(c3) = "
     "'text' AND typeof(c4) = 'text' AND typeof(c5) = 'integer' AND typeof(c6) IN ('text', "
     "'null')",
     "SELECT id FROM transcript INDEXED BY transcript_session_ts", &Salvaged::lines,
     &Salvaged::lines_lost},
    {"answer",
     "SELECT id, session_id, question, answer, provider, model, created_at FROM answer WHERE id >= "
     "? ORDER BY id",
     "SELECT id FROM answer WHERE id >= ? ORDER BY id LIMIT 1",
     "INSERT INTO answer (id, session_id, question, answer, provider, model, created_at) "
     "VALUES (?, ?, ?, ?, ?, ?, ?)",
     "SELECT id, c1, c2, c3, c4, c5, c6 FROM lost_and_found WHERE nfield = 7 AND id IS NOT NULL "
     "AND c0 IS NULL AND typeof(c1) IN ('integer', 'null') AND typeof(c2) = 'text' AND typeof(c3) "
     "= 'text' AND typeof(c4) = 'text' AND typeof(c5) = 'text' AND typeof(c6) = 'text'",
     "SELECT id FROM answer INDEXED BY answer_session", &Salvaged::answers,
     &Salvaged::answers_lost},
}};

constexpr std::int64_t kMaxKey = std::numeric_limits<std::int64_t>::max();

Seek seek_from(Connection& c, const char* sql, std::int64_t key) {
  Stmt s(c, sql);
  s.bind(1, key);
  auto row = s.step();
  if (!row) return Seek::Broken;
  return *row ? Seek::Row : Seek::End;
}

// A seek to a key lands on the page that holds it: past a damaged stretch, the smallest key
// above `bad` whose seek works, found by doubling the distance until one does and halving it
// back. Nothing when no seek works (the table's root is gone) or nothing is left.
std::optional<std::int64_t> resume_key(Connection& c, const Table& t, std::int64_t bad) {
  std::int64_t good = bad;
  Seek found = Seek::Broken;
  for (std::int64_t step = 1; found == Seek::Broken; step *= 2) {
    if (bad > kMaxKey - step || step > kMaxKey / 2) return std::nullopt;
    good = bad + step;
    found = seek_from(c, t.seek, good);
    if (found == Seek::Broken) bad = good;
  }
  while (good - bad > 1) {
    const std::int64_t mid = bad + (good - bad) / 2;
    if (seek_from(c, t.seek, mid) == Seek::Broken)
      bad = mid;
    else
      good = mid;
  }
  return good;
}

// Inserts each row `rows` gives (its columns in the table's order); how many went in. A row whose
// id is taken already is left out.
std::int64_t insert_rows(Stmt& rows, Stmt& insert) {
  std::int64_t copied = 0;
  while (true) {
    auto more = rows.step();
    if (!more || !*more) return copied;
    const int n = sqlite3_column_count(rows.get());
    for (int i = 0; i < n; ++i)
      sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(rows.get(), i));
    if (auto put = insert.step(); put) ++copied;
    insert.reset();
  }
}

// The ids a table's index names in the damaged file, as far as the index can be read.
std::vector<std::int64_t> indexed_ids(Connection& damaged, const Table& t) {
  std::vector<std::int64_t> ids;
  if (!t.indexed) return ids;
  Stmt rows(damaged, t.indexed);
  while (true) {
    auto more = rows.step();
    if (!more || !*more) return ids;
    if (auto id = rows.int64(0)) ids.push_back(*id);
  }
}

std::int64_t missing_from(Connection& fresh, const Table& t, const std::vector<std::int64_t>& ids) {
  const std::string sql = fmt::format("SELECT 1 FROM {} WHERE id = ?", t.name);
  Stmt has(fresh, sql.c_str());
  std::int64_t missing = 0;
  for (std::int64_t id : ids) {
    has.bind(1, id);
    if (auto row = has.step(); row && !*row) ++missing;
    has.reset();
  }
  return missing;
}

std::int64_t copy_table(Connection& from, Connection& to, const Table& t) {
  Stmt insert(to, t.insert);
  std::int64_t copied = 0;
  std::int64_t next = std::numeric_limits<std::int64_t>::min();
  while (true) {
    Stmt rows(from, t.from);
    rows.bind(1, next);
    bool moved = false;
    Result<bool> more = true;
    while ((more = rows.step()) && *more) {
      const int n = sqlite3_column_count(rows.get());
      for (int i = 0; i < n; ++i)
        sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(rows.get(), i));
      if (auto put = insert.step(); put) ++copied;
      insert.reset();
      const auto id = rows.int64(0);
      if (!id || *id == kMaxKey) return copied;
      next = *id + 1;
      moved = true;
    }
    if (more || !is_damage(more.error())) return copied;  // the end, or no damage to step over
    // The seek to `next` itself may be what broke: then it counts as damaged too.
    auto resumed = resume_key(from, t, moved ? next - 1 : next);
    if (!resumed) return copied;
    next = *resumed;
  }
}

// The highest id each table ever gave out, so that none is given out again.
void carry_counters(Connection& from, Connection& to) {
  Stmt read(from, "SELECT name, seq FROM sqlite_sequence");
  Stmt add(to,
           "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 WHERE NOT EXISTS "
           "(SELECT 1 FROM sqlite_sequence WHERE name = ?1)");
  Stmt raise(to, "UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1");
  while (true) {
    auto row = read.step();
    if (!row || !*row) return;
    for (Stmt* s : {&add, &raise}) {
      sqlite3_bind_value(s->get(), 1, sqlite3_column_value(read.get(), 0));
      sqlite3_bind_value(s->get(), 2, sqlite3_column_value(read.get(), 1));
      (void)s->step();
      s->reset();
    }
  }
}

}  // namespace

bool is_damage(const AppError& error) {
  return sqlite::describes_damaged_file(error.text());
}

Result<void> prepare_schema(Connection& c) {
  TRY(c.exec(std::string(kSchema).c_str()));
  if (auto added = c.exec(kMigration);
      !added && added.error().text().find("duplicate column name") == std::string::npos)
    return added;
  return c.exec(kIndexes);
}

Result<void> check_structure(Connection& c, int samples) {
  TRY(read_rows(c, "SELECT type, name, tbl_name, rootpage FROM sqlite_master"));
  TRY(read_rows(c, "SELECT name, seq FROM sqlite_sequence"));
  for (const Tree& t : kTrees) TRY(look_at(c, t, samples));
  return {};
}

Salvaged salvage(Connection& damaged, Connection* recovered, Connection& fresh) {
  Salvaged got;
  Connection& source = recovered ? *recovered : damaged;
  // Lines may come before the session rows made for them: the keys are checked at the end.
  (void)fresh.exec("BEGIN; PRAGMA defer_foreign_keys = ON");
  for (const Table& t : kTables) {
    got.*t.count = copy_table(source, fresh, t);
    if (recovered) {
      Stmt lost(*recovered, t.lost);
      Stmt insert(fresh, t.insert);
      got.*t.count += insert_rows(lost, insert);
    }
  }
  Stmt rebuilt(
      fresh,
      "INSERT INTO session (id, started_at) "
      "SELECT s, coalesce(min(c), datetime('now')) FROM ("
      "  SELECT session_id AS s, created_at AS c FROM transcript"
      "  UNION ALL SELECT session_id, created_at FROM answer WHERE session_id IS NOT NULL) "
      "WHERE s NOT IN (SELECT id FROM session) GROUP BY s");
  if (rebuilt.step()) got.sessions_rebuilt = sqlite3_changes(fresh.handle());
  carry_counters(source, fresh);
  if (!fresh.exec("COMMIT")) {
    (void)fresh.exec("ROLLBACK");
    return {};
  }
  for (const Table& t : kTables)
    if (t.lost_count) got.*t.lost_count = missing_from(fresh, t, indexed_ids(damaged, t));
  return got;
}

std::string salvage_summary(const Salvaged& s) {
  std::string out =
      fmt::format("{} sessions, {} lines, {} answers", s.sessions, s.lines, s.answers);
  if (s.lines_lost > 0) out += fmt::format("; {} lines could not be carried over", s.lines_lost);
  if (s.answers_lost > 0)
    out += fmt::format("; {} answers could not be carried over", s.answers_lost);
  if (s.sessions_rebuilt > 0)
    out += fmt::format(
        "; the rows of {} sessions could not be carried over, so those sessions are dated by "
        "their lines and answers",
        s.sessions_rebuilt);
  if (!s.unrecovered.empty())
    out += fmt::format(
        "; rows beneath damaged pages were not looked for, as SQLite's recovery could not run "
        "({})",
        s.unrecovered);
  return out;
}

Result<fs::path> set_aside_database(const fs::path& file,
                                    std::chrono::system_clock::time_point now) {
  auto kept = paths::set_aside(file, now);
  if (!kept) return kept;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path companion = file.string() + suffix;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(companion, ec)))
      fs::rename(companion, kept->string() + suffix, ec);
  }
  return kept;
}

}  // namespace tolm::store

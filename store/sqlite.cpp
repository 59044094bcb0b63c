/*
 * Wraps SQLite's C interface for the store. Every database failure becomes the text "error
 * returned from database: (code: N) message", and describes_damaged_file reads N back out of that
 * text. Query binds, steps and decodes one statement with strict type checks; a bind failure is
 * held until the next step. Connection opens a private, writable file in WAL mode and hands out
 * Queries from a least-recently-used cache of prepared statements keyed by SQL text.
 */
#include "store/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>

namespace tolm::store::sqlite {

namespace {

// Any code besides the four value types, SQLITE_NULL included, is named "NULL" in decode errors.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

// describes_damaged_file parses this exact prefix and number, so the two must change together.
std::string database_error(int extended_code, std::string_view message) {
  return fmt::format("error returned from database: (code: {}) {}", extended_code, message);
}

// The extended code's low byte is the primary code. For example, SQLITE_CORRUPT_INDEX is 779, and
// 779 & 0xFF = 11 = SQLITE_CORRUPT. A text without the prefix or without a number after it, or a
// busy, read-only or missing-file code, does not count as damage.
bool describes_damaged_file(std::string_view description) {
  constexpr std::string_view kCode = "error returned from database: (code: ";
  const auto at = description.find(kCode);
  if (at == std::string_view::npos) return false;
  int code = 0;
  const char* first = description.data() + at + kCode.size();
  const char* last = description.data() + description.size();
  if (std::from_chars(first, last, code).ec != std::errc()) return false;
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// ---- Query

Query::~Query() {
  // The statement belongs to the connection's cache, so it is only reset and cleared here, leaving
  // the next Query that takes it with no stale row or bindings.
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Query& Query::bind(int index, std::int64_t value) {
  // A true bind_error_ means no bind has failed yet. Only the first failure is kept, later binds
  // are skipped, and step reports that failure.
  if (bind_error_ && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
    bind_error_ = fail(conn_->last_error());
  return *this;
}

Query& Query::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT has SQLite copy the text, so the view need not outlive this call.
  if (bind_error_ && sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8) != SQLITE_OK)
    bind_error_ = fail(conn_->last_error());
  return *this;
}

Query& Query::bind(int index, std::optional<std::int64_t> value) {
  // An empty optional binds NULL.
  if (value) return bind(index, *value);
  if (bind_error_ && sqlite3_bind_null(stmt_, index) != SQLITE_OK)
    bind_error_ = fail(conn_->last_error());
  return *this;
}

Result<bool> Query::step() {
  TRY(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(conn_->last_error());
}

Result<void> Query::run() {
  while (true) {
    if (!TRY(step())) return {};
  }
}

// SQLite would convert a mismatched value silently; the check refuses it instead. null_ok lets
// NULL through for the optional readers.
Result<void> Query::check_type(int column, int expected, bool null_ok) const {
  int found = sqlite3_column_type(stmt_, column);
  if (found == expected || (null_ok && found == SQLITE_NULL)) return {};
  if (found == SQLITE_NULL)
    return fail(
        fmt::format("error occurred while decoding column {}: unexpected null; "
                    "try decoding as an optional",
                    column));
  return fail(
      fmt::format("error occurred while decoding column {}: mismatched types; expected SQL type "
                  "`{}`, found `{}`",
                  column, type_name(expected), type_name(found)));
}

Result<std::int64_t> Query::int64(int column) const {
  TRY(check_type(column, SQLITE_INTEGER, false));
  return sqlite3_column_int64(stmt_, column);
}

Result<std::string> Query::text(int column) const {
  return std::string(TRY(text_view(column)));
}

Result<std::string_view> Query::text_view(int column) const {
  TRY(check_type(column, SQLITE_TEXT, false));
  // The pointer stays SQLite's until the next step or reset: text_view borrows it, while text
  // copies it.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(n));
}

Result<std::optional<std::int64_t>> Query::optional_int64(int column) const {
  TRY(check_type(column, SQLITE_INTEGER, true));
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

Result<std::optional<std::string>> Query::optional_text(int column) const {
  TRY(check_type(column, SQLITE_TEXT, true));
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return std::optional<std::string>(TRY(text(column)));
}

// ---- Connection

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                     const ConnectionOptions& options) {
  // User data: a missing file is created private before SQLite opens it (SQLite itself would use
  // 0644 less the umask); the -wal and -shm files take their mode from it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL creates the file only when it is missing, so an existing file keeps its mode.
  if (fd >= 0) ::close(fd);

  sqlite3* db = nullptr;
  // NOMUTEX gives the connection no lock of its own, so one connection must not be used from two
  // threads at once.
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle that carries the detailed error; without one, only
    // the return code is described.
    std::string err = db != nullptr
                          ? database_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                          : database_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  // Extended codes make errors carry values such as 779, which describes_damaged_file reduces to
  // their primary code.
  sqlite3_extended_result_codes(db, 1);
  // A file the user cannot write (mode 0400, a read-only mount) opens read-only without a word;
  // every later insert would then fail. Refuse it here so the store counts as disabled.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return fail(database_error(SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY)));
  }
  std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache));
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
    TRY(conn->exec(pragma));
  }
  return conn;
}

Connection::~Connection() {
  for (auto& c : lru_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

std::string Connection::last_error() const {
  return database_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

Result<void> Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(last_error());
  return {};
}

Result<Query> Connection::query(std::string_view sql) {
  // A hit moves the statement to the front of lru_, so the back always holds the least recently
  // used one.
  if (auto it = cache_.find(sql); it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return Query(*this, it->second->stmt);
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed explicitly, so the SQL text need not end in a null byte.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(last_error());
  }
  if (cache_capacity_ == 0) {
    // Without a cache the statement would outlive its use; keep one slot anyway.
    cache_capacity_ = 1;
  }
  // Entries are evicted from the back until there is room. With a capacity of 1, every new
  // statement finalizes the previous one.
  while (lru_.size() >= cache_capacity_) {
    cache_.erase(lru_.back().sql);
    sqlite3_finalize(lru_.back().stmt);
    lru_.pop_back();
  }
  // The list entry is made first, so the map's key and iterator both refer to that entry.
  lru_.push_front(Cached{std::string(sql), stmt});
  cache_.emplace(lru_.front().sql, lru_.begin());
  return Query(*this, stmt);
}

}  // namespace tolm::store::sqlite

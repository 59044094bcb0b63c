/*
 * Test helpers over the SQLite store: a second raw connection to the database file for writing or
 * reading states directly, plus wrappers that unwrap store jobs and open the store. The wrappers
 * record a test failure instead of aborting. On failure they return empty values (T{}, nullptr),
 * so callers keep running and must not rely on what they get. A builder makes transcript lines.
 */
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/sqlite_store.h"
#include "tests/support/store/result.h"
#include "tests/support/temp_dir.h"

namespace tolm::store::testing {

// A raw second connection to the same file, for setting up states the store never writes.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // Reads the first column of the first row as text; a prepare error, no row or a NULL gives an
  // empty string, and finalizing a null statement is a no-op.
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// On an error the test is marked failed but goes on, so a non-void caller gets a
// default-constructed T.
template <class T>
T ok(Job<T> job) {
  auto r = test::result(std::move(job));
  if (!r) {
    ADD_FAILURE() << r.error().display();
    if constexpr (!std::is_void_v<T>) return T{};
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline std::shared_ptr<SqliteStore> open_ok(const std::filesystem::path& path, PoolOptions o = {}) {
  auto s = open_store(path, o);
  if (!s) {
    ADD_FAILURE() << s.error().display();
    return nullptr;
  }
  return *s;
}

// The end time is always 500 after the start, e.g. ts 1000 gives an event spanning 1000 to 1500.
inline TranscriptEvent line(Speaker who, std::string text, std::uint64_t ts,
                            TranscriptKind kind = TranscriptKind::Final) {
  return TranscriptEvent{who, std::move(text), kind, ts, ts + 500};
}

}  // namespace tolm::store::testing

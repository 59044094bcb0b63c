#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"

// A small owner of one SQLite connection and its prepared statements. Errors are plain messages
// holding the layer's description texts; the store puts "store: " in front.
namespace tolm::store::sqlite {

// "error returned from database: (code: {}) {}" with the extended result code.
std::string database_error(int extended_code, std::string_view message);
// Whether a description of that form says the file is no database or a damaged one (not that
// it is locked, read-only or missing).
bool describes_damaged_file(std::string_view description);

class Connection;

// One use of a cached statement: bound, stepped, read; reset and unbound when it goes.
class Query {
 public:
  Query(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  Query(Query&& other) noexcept : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Query& operator=(Query&&) = delete;
  ~Query();

  Query& bind(int index, std::int64_t value);
  Query& bind(int index, std::string_view value);
  Query& bind(int index, std::optional<std::int64_t> value);

  // Advances to the next row: true with a row, false when done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Result<void> run();

  // Strict reads: the stored value must be of the column's kind; NULL only where optional.
  Result<std::int64_t> int64(int column) const;
  Result<std::string> text(int column) const;
  // The same text in place: valid until the query steps on or goes.
  Result<std::string_view> text_view(int column) const;
  Result<std::optional<std::int64_t>> optional_int64(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;

 private:
  Result<void> check_type(int column, int expected, bool null_ok) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  Result<void> bind_error_;
};

struct ConnectionOptions {
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache = 100;
};

class Connection {
 public:
  // Opens (creating when missing, as a 0600 file) and applies the connection settings.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                  const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a script of one or more statements in turn; the first failure ends it.
  Result<void> exec(const char* sql);
  // A statement from the connection's cache, prepared on first use.
  Result<Query> query(std::string_view sql);

  std::string last_error() const;
  sqlite3* handle() const { return db_; }
  std::size_t cached_statements() const { return cache_.size(); }

 private:
  Connection(sqlite3* db, std::size_t cache_capacity) : db_(db), cache_capacity_(cache_capacity) {}

  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
  };

  sqlite3* db_;
  std::size_t cache_capacity_;
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> cache_;
};

}  // namespace tolm::store::sqlite

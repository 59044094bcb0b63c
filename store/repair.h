#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "store/sqlite.h"

// A database damaged inside its pages: found by a bounded look at start or by the first
// statement that meets the damage, it is kept aside as it was, and a new file takes what can
// still be read from it.
namespace tolm::store {

// Whether a failure of the database layer says the file is damaged (not busy, read-only or
// missing).
bool is_damage(const AppError& error);

// The tables, the one migration and the indexes: what every file is given when opened.
Result<void> prepare_schema(sqlite::Connection& c);

// How many rows of each table `check_structure` reads spread over the table's ids.
inline constexpr int kCheckSamples = 16;

// A look at the structure whose cost does not grow with the history: the schema, both ends of
// every table and index, and `samples` rows spread over each table's ids (each column of each
// read). Damage elsewhere is met by the first statement that reads it.
Result<void> check_structure(sqlite::Connection& c, int samples = kCheckSamples);

// What came over from a damaged file.
struct Salvaged {
  std::int64_t sessions = 0;
  std::int64_t lines = 0;
  std::int64_t answers = 0;
  friend bool operator==(const Salvaged&, const Salvaged&) = default;
};

// Copies every row of `damaged` that can still be read into `fresh` (which has the schema), with
// its id, stepping over stretches that cannot be read; the id counters carry over, and a line or
// answer whose session row is lost gets a session row of its own.
Salvaged salvage(sqlite::Connection& damaged, sqlite::Connection& fresh);

// The database file and its journal files under one new dated name beside them (SQLite finds a
// write-ahead log by the database's name, so the kept set opens as it was); the new name.
Result<std::filesystem::path> set_aside_database(const std::filesystem::path& file,
                                                 std::chrono::system_clock::time_point now);

// What a repair did: where the damaged file went, what was wrong, what came over.
struct Repair {
  std::filesystem::path kept;
  std::string damage;  // "store: " and the database layer's description
  Salvaged salvaged;
};

}  // namespace tolm::store

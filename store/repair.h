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

// What came over from a damaged file, and what is known to be lost.
struct Salvaged {
  std::int64_t sessions = 0;
  std::int64_t lines = 0;
  std::int64_t answers = 0;
  // Rows the damaged file's indexes name that did not come over (at least that many are lost).
  std::int64_t lines_lost = 0;
  std::int64_t answers_lost = 0;
  // Sessions whose row was lost, made again from their lines and answers.
  std::int64_t sessions_rebuilt = 0;
  // Why SQLite's recovery did not read the pages (rows beneath a damaged page were then out of
  // reach); empty when it did.
  std::string unrecovered;
  friend bool operator==(const Salvaged&, const Salvaged&) = default;
};

// Copies every row that can still be read into `fresh` (which has the schema), with its id: from
// `recovered`, what SQLite's recovery made of the damaged file (every intact leaf page, its
// `lost_and_found` rows placed back by their shape), else from `damaged` itself, stepping over
// stretches that cannot be read. The id counters carry over, and a line or answer whose session
// row is lost gets a session row of its own. `damaged`'s indexes tell which rows existed.
Salvaged salvage(sqlite::Connection& damaged, sqlite::Connection* recovered,
                 sqlite::Connection& fresh);

// The repair's sentence on what came over and what did not, for the log.
std::string salvage_summary(const Salvaged& s);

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

#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.h"

// SQLite's own recovery of a damaged database: the sqlite3 program's `.recover` reads every page
// of the file and keeps every row of every intact leaf page, also where the tree above the leaf
// (its root or an interior page) is gone; rows it cannot place in their table it keeps in a table
// `lost_and_found` (root page, page, field count, row id, then the fields c0, c1, ...).
namespace tolm::store {

// The extension that lends the sqlite3 program the pages it reads (see store/sqlite_pages.cpp).
inline constexpr std::string_view kPageReaderName = "tolm-sqlite-pages.so";

struct RecoveryTools {
  std::filesystem::path program;      // the sqlite3 program
  std::filesystem::path page_reader;  // tolm-sqlite-pages.so
};

// The sqlite3 program on PATH and the page reader where a program at `executable` finds it:
// beside it in the build tree, else where the install rules put it. Empty paths for what is
// missing.
RecoveryTools recovery_tools_for(const std::filesystem::path& executable);

// Runs the recovery of `damaged` (with its write-ahead log, when one lies beside it) on a copy in
// `work`, which must not exist yet or be empty: the damaged files are not touched. The path of
// the new database file it made there, or why there is none (a tool missing, of another
// release, or failing). Blocking; `work` and what is in it are the caller's to remove.
Result<std::filesystem::path> recover_database(const std::filesystem::path& damaged,
                                               const std::filesystem::path& work,
                                               const RecoveryTools& tools);

}  // namespace tolm::store

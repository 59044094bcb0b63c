#include "store/recover.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <system_error>

#include "base/paths.h"
#include "base/process_run.h"
#include "base/release.h"

namespace tolm::store {

namespace fs = std::filesystem;

namespace {

// The program reads its paths inside dot-commands, between single quotes.
bool quotable(const fs::path& p) {
  return p.string().find_first_of("'\n\r") == std::string::npos;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// What the program said when it failed: the end of its error output.
std::string said(const process::ProcessResult& run) {
  if (run.end == process::ProcessResult::End::TimedOut) return "it ran out of time";
  if (run.end == process::ProcessResult::End::SpawnFailed) return run.error;
  std::string text = run.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() > 200) text = text.substr(text.size() - 200);
  return text.empty() ? fmt::format("exit code {}", run.exit_code) : text;
}

bool ends_with_commit(const fs::path& script) {
  std::ifstream in(script, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  constexpr std::string_view kEnd = "COMMIT;\n";
  if (size < std::streamoff(kEnd.size())) return false;
  in.seekg(size - std::streamoff(kEnd.size()));
  std::string tail(kEnd.size(), '\0');
  in.read(tail.data(), std::streamsize(tail.size()));
  return tail == kEnd;
}

// The log's pages written into the copy, so that the program and the page reader, which reads
// the file itself, see one database.
void fold_in_log(const fs::path& copy) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::error_code ignored;
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(copy.string() + suffix, ignored);
}

// The recovery's SQL run statement by statement by the library itself, not by the program: a
// text from the damaged file that ended a statement early could not then become one of the
// program's own commands. Read a line at a time, so a long history is never held whole.
Result<void> run_script(const fs::path& script, const fs::path& out) {
  std::ifstream in(script, std::ios::binary);
  if (!in) return fail("the recovered rows could not be read back");
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(out.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string error;
  if (opened != SQLITE_OK) error = db ? sqlite3_errmsg(db) : "out of memory";
  std::string statement;
  for (std::string line; error.empty() && std::getline(in, line);) {
    statement += line;
    statement += '\n';
    if (!sqlite3_complete(statement.c_str())) continue;
    char* message = nullptr;
    if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      error = message ? message : "failed";
    sqlite3_free(message);
    statement.clear();
  }
  sqlite3_close(db);
  if (!error.empty()) return fail("the recovered rows could not be written: " + error);
  return {};
}

}  // namespace

RecoveryTools recovery_tools_for(const fs::path& executable) {
  RecoveryTools tools;
  if (auto program = process::find_on_path("sqlite3")) tools.program = *program;
  const fs::path bin = executable.parent_path();
  std::error_code ec;
  for (const fs::path& reader :
       {bin / kPageReaderName,
        (bin / TOLM_PAGE_READER_FROM_BIN / kPageReaderName).lexically_normal()}) {
    if (fs::is_regular_file(reader, ec)) {
      tools.page_reader = reader;
      break;
    }
  }
  return tools;
}

Result<fs::path> recover_database(const fs::path& damaged, const fs::path& work,
                                  const RecoveryTools& tools) {
  if (tools.program.empty()) return fail("the sqlite3 program is not installed");
  std::error_code ec;
  if (tools.page_reader.empty() || !fs::is_regular_file(tools.page_reader, ec))
    return fail(fmt::format("its page reader {} is missing", kPageReaderName));
  if (auto wrong = release::mismatch(tools.page_reader, "the store's page reader"))
    return fail(std::move(*wrong));
  if (!quotable(tools.page_reader) || !quotable(work))
    return fail("a path holds a quote or a line break");
  TRY(paths::create_private_dir(work));

  const fs::path copy = work / "damaged.db";
  fs::copy_file(damaged, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("the damaged file could not be copied: {}", ec.message()));
  std::uintmax_t bytes = fs::file_size(copy, ec);
  if (const fs::path log = damaged.string() + "-wal"; fs::exists(log, ec)) {
    fs::copy_file(log, copy.string() + "-wal", fs::copy_options::overwrite_existing, ec);
    if (!ec) bytes += fs::file_size(log, ec);
  }
  fold_in_log(copy);

  // Generous for a busy machine: a second per megabyte on top of a minute.
  const auto limit = std::chrono::seconds(60) + std::chrono::seconds(bytes >> 20);
  const fs::path script = work / "recovered.sql";
  process::ProcessSpec spec;
  // -init /dev/null: the user's ~/.sqliterc must not change what is written.
  spec.argv = {tools.program.string(),
               "-batch",
               "-init",
               "/dev/null",
               "-cmd",
               ".load " + quoted(tools.page_reader),
               "-cmd",
               ".output " + quoted(script),
               copy.string(),
               ".recover"};
  spec.cwd = work.string();
  spec.capture_stdout = false;
  spec.capture_stderr = true;
  spec.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  const auto recovered = process::run_process(spec);
  if (recovered.end != process::ProcessResult::End::Exited || recovered.exit_code != 0 ||
      !ends_with_commit(script))
    return fail(fmt::format("the sqlite3 program's recovery failed: {}", said(recovered)));

  const fs::path out = work / "recovered.db";
  TRY(run_script(script, out));
  return out;
}

}  // namespace tolm::store

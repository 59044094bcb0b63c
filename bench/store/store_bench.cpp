#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/export.h"
#include "store/repair.h"
#include "store/schema.h"
#include "store/sqlite_store.h"
#include "tests/support/store/result.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tolm::store;
using tolm::test::result;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One store filled the way a long interview fills it: 10,000 final lines and 1,000 answers, each
// insert awaited on its own as the transcript task and the answer path do.
void BM_FillSession(benchmark::State& state) {
  std::vector<double> line_us, answer_us;
  for (auto _ : state) {
    state.PauseTiming();
    tolm::test::TempDir dir;
    auto store = *open_store(dir.path() / "tavik.db");
    auto session = *result(store->start_session());
    line_us.clear();
    answer_us.clear();
    state.ResumeTiming();
    for (int i = 0; i < 10'000; ++i) {
      TranscriptEvent line{i % 2 ? Speaker::Candidate : Speaker::Interviewer,
                           "so tell me about a time you had to debug a production issue",
                           TranscriptKind::Final, static_cast<std::uint64_t>(i) * 1500, 0};
      auto t0 = Clock::now();
      if (!result(store->insert_transcript(session, line))) state.SkipWithError("insert failed");
      line_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (i % 10 == 0) {
        t0 = Clock::now();
        if (!result(store->insert_answer(session, "the question", std::string(600, 'a'), "openai",
                                         "gpt-4o")))
          state.SkipWithError("insert failed");
        answer_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  state.counters["line_median_us"] = percentile(line_us, 0.5);
  state.counters["line_p99_us"] = percentile(line_us, 0.99);
  state.counters["answer_median_us"] = percentile(answer_us, 0.5);
  state.counters["answer_p99_us"] = percentile(answer_us, 0.99);
}
BENCHMARK(BM_FillSession)->Unit(benchmark::kMillisecond)->Iterations(1);

// A history of `sessions` interviews of 200 lines and 20 answers each, written in one
// transaction straight through the pool's connection (the store's own inserts would take minutes
// at this size). 2,000 sessions are 400,000 lines.
struct Filled {
  tolm::test::TempDir dir;
  std::shared_ptr<SqliteStore> store;
  explicit Filled(int sessions) {
    store = *open_store(dir.path() / "tavik.db");
    const std::string lines = std::to_string(sessions * 200);
    const std::string answers = std::to_string(sessions * 20);
    const std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(sessions) +
        ") INSERT INTO session (started_at, ended_at) SELECT datetime('now'), datetime('now') "
        "FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        lines +
        " - 1) INSERT INTO transcript (session_id, channel, kind, text, ts_ms, created_at) "
        "SELECT i / 200 + 1, 'Candidate', 'Final', 'so tell me about a time you had to debug a "
        "production issue', (i % 200) * 1000, datetime('now') FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        answers +
        " - 1) INSERT INTO answer (session_id, question, answer, provider, model) "
        "SELECT i / 20 + 1, 'the question', hex(zeroblob(300)), 'openai', 'gpt-4o' FROM n;"
        "COMMIT;";
    auto done = result(store->pool().run_one<bool>(
        [&sql](tolm::store::sqlite::Connection& c) -> tolm::Result<bool> {
          if (auto ok = c.exec(sql.c_str()); !ok) return std::unexpected(ok.error());
          return true;
        }));
    if (!done) std::abort();
  }
};

Filled& filled(int sessions) {
  static std::map<int, std::unique_ptr<Filled>> cache;
  auto& f = cache[sessions];
  if (!f) f = std::make_unique<Filled>(sessions);
  return *f;
}

// The history list as it was before the session indexes: every summary scans the transcript.
void drop_indexes(Filled& f) {
  (void)result(
      f.store->pool().run_one<bool>([](tolm::store::sqlite::Connection& c) -> tolm::Result<bool> {
        if (auto ok = c.exec("DROP INDEX IF EXISTS transcript_session_ts; DROP INDEX IF EXISTS "
                             "answer_session;");
            !ok)
          return std::unexpected(ok.error());
        return true;
      }));
}

void recreate_indexes(Filled& f) {
  (void)result(
      f.store->pool().run_one<bool>([](tolm::store::sqlite::Connection& c) -> tolm::Result<bool> {
        if (auto ok = c.exec(kIndexes); !ok) return std::unexpected(ok.error());
        return true;
      }));
}

// Peak resident memory of the process since the last reset, in MB.
void reset_peak_rss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}
double peak_rss_mb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
  std::fclose(f);
  return kb / 1024;
}

// Arguments: sessions (200 lines each), and whether the session indexes exist.
void BM_ListSessions(benchmark::State& state) {
  auto& f = filled(static_cast<int>(state.range(0)));
  bool indexed = state.range(1) != 0;
  if (!indexed) drop_indexes(f);
  for (auto _ : state) benchmark::DoNotOptimize(result(f.store->list_sessions(50)));
  if (!indexed) recreate_indexes(f);
  state.counters["lines"] = static_cast<double>(state.range(0) * 200);
}
BENCHMARK(BM_ListSessions)
    ->ArgNames({"sessions", "indexed"})
    ->Args({50, 1})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Seconds per call without the indexes: a few iterations are enough.
BENCHMARK(BM_ListSessions)
    ->ArgNames({"sessions", "indexed"})
    ->Args({50, 0})
    ->Args({2000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The look at the file's structure that opening makes (`check_structure`), alone, on the
// connection of a store already open; arguments: sessions (200 lines each). 2,000 sessions are
// 400,000 lines.
void BM_StructureCheck(benchmark::State& state) {
  auto& f = filled(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto checked = result(
        f.store->pool().run_one<bool>([](tolm::store::sqlite::Connection& c) -> tolm::Result<bool> {
          TRY(check_structure(c));
          return true;
        }));
    if (!checked) state.SkipWithError("check failed");
  }
  state.counters["lines"] = static_cast<double>(state.range(0) * 200);
}
BENCHMARK(BM_StructureCheck)
    ->ArgNames({"sessions"})
    ->Arg(50)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Opening the store as set-up does, check included, on the file of 400,000 lines: a new pool
// with a new connection and an empty page cache each time.
void BM_OpenStore(benchmark::State& state) {
  auto& f = filled(2000);
  const auto path = f.dir.path() / "tavik.db";
  for (auto _ : state) {
    auto opened = open_store(path);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecentAnswers(benchmark::State& state) {
  auto& f = filled(50);
  for (auto _ : state) benchmark::DoNotOptimize(result(f.store->recent_answers(100)));
}
BENCHMARK(BM_RecentAnswers)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Export to a file, the way `data_export` does it. Argument 2: 1 streams the records from the
// store, 0 builds the whole document in memory first (the former way). Peak memory is the
// process's high-water mark during the export.
void BM_Export(benchmark::State& state) {
  auto& f = filled(static_cast<int>(state.range(0)));
  bool streamed = state.range(1) != 0;
  double base = 0, peak = 0;
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    tolm::test::TempDir out;
    reset_peak_rss();
    base = peak_rss_mb();
    tolm::Result<std::filesystem::path> path;
    if (streamed) {
      auto w = std::make_shared<ExportWriter>(out.path());
      if (!result(f.store->export_to(w))) state.SkipWithError("export failed");
      path = w->finish();
    } else {
      auto data = result(f.store->export_all());
      if (!data) state.SkipWithError("export failed");
      std::string doc = export_document(*data);
      path = out.path() / export_file_name(data->exported_at);
      FILE* file = std::fopen(path->c_str(), "wb");
      std::fwrite(doc.data(), 1, doc.size(), file);
      std::fclose(file);
    }
    if (!path) state.SkipWithError("write failed");
    peak = std::max(peak, peak_rss_mb() - base);
    bytes = std::filesystem::file_size(*path);
  }
  state.counters["peak_extra_mb"] = peak;
  state.counters["file_mb"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_Export)
    ->ArgNames({"sessions", "streamed"})
    ->Args({50, 1})
    ->Args({2000, 1})
    ->Args({2000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The floor of the export: the sqlite3 shell writing the same rows as JSON (one compact object a
// row, in stored order, which for this history is the export's order) into a file in the same
// kind of folder.
void BM_ExportFloorSqliteJson(benchmark::State& state) {
  auto& f = filled(static_cast<int>(state.range(0)));
  const std::string db = (f.dir.path() / "tavik.db").string();
  const std::string sql =
      "SELECT id, started_at, ended_at FROM session ORDER BY id;"
      "SELECT session_id, channel, kind, text, ts_ms FROM transcript ORDER BY id;"
      "SELECT id, session_id, question, answer, provider, model, created_at FROM answer ORDER BY "
      "id;";
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    tolm::test::TempDir out;
    const std::string file = (out.path() / "floor.json").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {"sqlite3", "-readonly", "-json", db.c_str(), sql.c_str(), nullptr};
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char**>(argv), environ) == 0)
      waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) state.SkipWithError("sqlite3 -json failed (is the sqlite3 shell installed?)");
    bytes = std::filesystem::file_size(file);
  }
  state.counters["file_mb"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_ExportFloorSqliteJson)
    ->ArgNames({"sessions"})
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

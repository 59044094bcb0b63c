#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "store/sqlite_store.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tolm::store;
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
    auto session = *store->start_session().get();
    line_us.clear();
    answer_us.clear();
    state.ResumeTiming();
    for (int i = 0; i < 10'000; ++i) {
      TranscriptEvent line{i % 2 ? Speaker::Candidate : Speaker::Interviewer,
                           "so tell me about a time you had to debug a production issue",
                           TranscriptKind::Final, static_cast<std::uint64_t>(i) * 1500, 0};
      auto t0 = Clock::now();
      if (!store->insert_transcript(session, line).get()) state.SkipWithError("insert failed");
      line_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (i % 10 == 0) {
        t0 = Clock::now();
        if (!store
                 ->insert_answer(session, "the question", std::string(600, 'a'), "openai", "gpt-4o")
                 .get())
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

struct Filled {
  tolm::test::TempDir dir;
  std::shared_ptr<SqliteStore> store;
  Filled() {
    store = *open_store(dir.path() / "tavik.db");
    for (int s = 0; s < 50; ++s) {
      auto id = *store->start_session().get();
      for (int i = 0; i < 200; ++i)
        (void)store
            ->insert_transcript(id, {Speaker::Candidate, "a line of speech", TranscriptKind::Final,
                                     static_cast<std::uint64_t>(i) * 1000, 0})
            .get();
      for (int i = 0; i < 20; ++i)
        (void)store->insert_answer(id, "q", std::string(600, 'a'), "openai", "gpt-4o").get();
      (void)store->end_session(id).get();
    }
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

// The statement runs on the pool's worker: wall time is the measure.
void BM_ListSessions(benchmark::State& state) {
  auto& f = filled();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->list_sessions(50).get());
}
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecentAnswers(benchmark::State& state) {
  auto& f = filled();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->recent_answers(100).get());
}
BENCHMARK(BM_RecentAnswers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ExportAll(benchmark::State& state) {
  auto& f = filled();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->export_all().get());
}
BENCHMARK(BM_ExportAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

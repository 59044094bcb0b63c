// Peak memory of a listening session's decoding: a loaded engine with its one decode worker
// thread, fed partial and final segments through the segment decode as both streams feed it. Peak
// resident memory is counted for the whole process, so this runs in a process of its own.
// TOLM_BENCH_MODEL picks the generated model ("base" unless set; "base.en", "tiny", ...).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "speech/decode_segment.h"
#include "speech/engine.h"
#include "tests/support/whisper_model/whisper_model.h"

namespace {

namespace fs = std::filesystem;

double peak_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

std::vector<float> speechlike(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    float t = static_cast<float>(i) / 16000.0f;
    s[i] = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * t) * (0.5f + 0.5f * std::sin(6.0f * t));
  }
  return s;
}

void BM_SessionPeakMemory(benchmark::State& state) {
  auto dims = tolm::test::WhisperDims::for_bench("base");
  if (!dims) {
    state.SkipWithError("unknown TOLM_BENCH_MODEL");
    return;
  }
  fs::path dir = fs::temp_directory_path() / ("tolm-session-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const bool written = tolm::test::write_whisper_model(dir / "model.bin", *dims);
  auto engine = written ? tolm::speech::load_engine_task(dir / "model.bin")
                        : std::unexpected(tolm::AppError::message("model not written"));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!engine) {
    state.SkipWithError(engine.error().display().c_str());
    return;
  }
  const double loaded = resident_mb();
  auto parts = (*engine)->parts();
  int decodes = 0;
  for (auto _ : state) {
    // What one utterance gives: partials every 1.2 s while it grows, then its final.
    for (std::size_t seconds_x10 : {12u, 24u, 36u, 50u}) {
      const bool final = seconds_x10 == 50u;
      auto r = tolm::speech::decode_segment({speechlike(seconds_x10 * 1600), 0, final}, parts.ctx,
                                            parts.jobs, *parts.cloud, *parts.prompt,
                                            tolm::speech::Speaker::Candidate);
      if (!r) state.SkipWithError(r.error().display().c_str());
      ++decodes;
    }
  }
  state.counters["decodes"] = decodes;
  state.counters["loaded_rss_mb"] = loaded;
  state.counters["end_rss_mb"] = resident_mb();
  state.counters["peak_rss_mb"] = peak_mb();
}

BENCHMARK(BM_SessionPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

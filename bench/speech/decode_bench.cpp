// On-device decode time of 5 s of audio. The generated models have random weights at real
// dimensions, so the compute matches the real model of that size; the mini model measures the
// pipeline's own overhead (mel spectrogram, state allocation, thread start-up).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "speech/decode_local.h"
#include "speech/engine.h"
#include "tests/support/whisper_model/whisper_model.h"

namespace {

namespace fs = std::filesystem;
using tolm::speech::WhisperContextHandle;

WhisperContextHandle load(const fs::path& path) {
  auto p = tolm::speech::engine_context_params();
  const auto& api = tolm::speech::real_whisper_api();
  whisper_context* ctx = api.init_from_file_with_params_no_state(path.c_str(), p);
  return ctx ? std::make_shared<tolm::speech::WhisperContext>(api, ctx) : nullptr;
}

WhisperContextHandle generated(const std::string& size) {
  // Kept to the end of the process: no whisper.cpp teardown during static destruction.
  static auto& cache = *new std::map<std::string, WhisperContextHandle>;
  if (auto it = cache.find(size); it != cache.end()) return it->second;
  using tolm::test::WhisperDims;
  WhisperDims dims = size == "tiny"    ? WhisperDims::tiny()
                     : size == "base"  ? WhisperDims::base()
                     : size == "small" ? WhisperDims::small()
                                       : WhisperDims::mini();
  // The file is needed only while it loads.
  fs::path dir = fs::temp_directory_path() / ("tolm-decode-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  WhisperContextHandle ctx;
  if (tolm::test::write_whisper_model(dir / "model.bin", dims)) ctx = load(dir / "model.bin");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return cache[size] = ctx;
}

std::vector<float> five_seconds() {
  std::vector<float> s(80000);
  for (std::size_t i = 0; i < s.size(); ++i) {
    float t = static_cast<float>(i) / 16000.0f;
    s[i] = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * t) * (0.5f + 0.5f * std::sin(6.0f * t));
  }
  return s;
}

void run(benchmark::State& state, const WhisperContextHandle& ctx, bool is_final) {
  if (!ctx) {
    state.SkipWithError("model not available");
    return;
  }
  const auto audio = five_seconds();
  for (auto _ : state) {
    auto samples = audio;
    auto r =
        tolm::speech::decode_once(*ctx, "", samples, is_final, std::thread::hardware_concurrency());
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_DecodeGenerated(benchmark::State& state, std::string size, bool is_final) {
  run(state, generated(size), is_final);
}

void BM_DecodeUpstreamTiny(benchmark::State& state, bool is_final) {
  const char* src = std::getenv("TOLM_SOURCE_DIR");
  fs::path fixture = fs::path(src ? src : TOLM_SOURCE_DIR_DEFAULT) / ".." / "shared" / "fixtures" /
                     "for-tests-ggml-tiny.en.bin";
  static auto& ctx = *new WhisperContextHandle(fs::exists(fixture) ? load(fixture) : nullptr);
  if (!ctx) {
    state.SkipWithError("no for-tests-ggml-tiny.en.bin in ../shared/fixtures");
    return;
  }
  run(state, ctx, is_final);
}

BENCHMARK_CAPTURE(BM_DecodeGenerated, mini_final, std::string("mini"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeGenerated, mini_partial, std::string("mini"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeGenerated, tiny_final, std::string("tiny"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeGenerated, tiny_partial, std::string("tiny"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeGenerated, base_final, std::string("base"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeUpstreamTiny, final, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeUpstreamTiny, partial, false)->Unit(benchmark::kMillisecond);

}  // namespace

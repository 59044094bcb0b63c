// On-device decode time of 5 s of audio. The generated models have random weights at real
// dimensions, so the compute matches the real model of that size; the mini model measures the
// pipeline's own overhead (mel spectrogram, state allocation, thread start-up).
//
// Random weights do not end their text as a real model does, so the whole decode's time depends
// on how many tokens come out. BM_DecodeParts therefore reports the parts apart: the spectrogram,
// the encoder over the decode's audio context, language detection (over the full 30 s window as
// whisper.cpp runs it, and over the decode's shorter context for comparison), and the decoder's
// cost per token with the token count.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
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
using Clock = std::chrono::steady_clock;

WhisperContextHandle load(const fs::path& path) {
  auto p = tolm::speech::engine_context_params();
  const auto& api = tolm::speech::real_whisper_api();
  whisper_context* ctx = api.init_from_file_with_params_no_state(path.c_str(), p);
  return ctx ? std::make_shared<tolm::speech::WhisperContext>(api, ctx) : nullptr;
}

WhisperContextHandle generated(const std::string& name) {
  // Kept to the end of the process: no whisper.cpp teardown during static destruction.
  static auto& cache = *new std::map<std::string, WhisperContextHandle>;
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  auto dims = tolm::test::WhisperDims::named(name);
  if (!dims) return cache[name] = nullptr;
  // The file is needed only while it loads.
  fs::path dir = fs::temp_directory_path() / ("tolm-decode-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  WhisperContextHandle ctx;
  if (tolm::test::write_whisper_model(dir / "model.bin", *dims)) ctx = load(dir / "model.bin");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return cache[name] = ctx;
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

void BM_DecodeGenerated(benchmark::State& state, std::string name, bool is_final) {
  run(state, generated(name), is_final);
}

// Wall and process CPU time of one part, added up in milliseconds.
struct PartTimer {
  double wall = 0, cpu = 0;
  template <class F>
  void time(F&& f) {
    const auto w = Clock::now();
    const double c = cpu_ms();
    f();
    wall += std::chrono::duration<double, std::milli>(Clock::now() - w).count();
    cpu += cpu_ms() - c;
  }
  static double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }
};

// The parts of one final decode of 5 s with the decode's own parameters, each timed on its own
// with whisper.cpp's calls.
void BM_DecodeParts(benchmark::State& state, std::string name) {
  WhisperContextHandle handle = generated(name);
  if (!handle) {
    state.SkipWithError("model not available");
    return;
  }
  whisper_context* ctx = handle->get();
  const unsigned processors = std::thread::hardware_concurrency();
  const int threads = tolm::speech::decode_threads(processors);
  const auto audio = five_seconds();
  const int n = static_cast<int>(audio.size());
  const bool multilingual = whisper_is_multilingual(ctx) != 0;
  const std::string no_prompt;
  whisper_full_params p =
      tolm::speech::decode_params(*handle, no_prompt, audio.size(), audio.size(), true, processors);
  p.language = "en";  // detection is timed apart

  PartTimer mel, encode, detect_full, detect_short, full;
  double tokens = 0;
  std::vector<float> probs(whisper_lang_max_id() + 1);
  for (auto _ : state) {
    // A fresh state has no audio context of its own yet: detection looks at the full window,
    // as whisper_full does.
    whisper_state* fresh = whisper_init_state(ctx);
    whisper_pcm_to_mel_with_state(ctx, fresh, audio.data(), n, threads);
    if (multilingual)
      detect_full.time(
          [&] { whisper_lang_auto_detect_with_state(ctx, fresh, 0, threads, probs.data()); });
    whisper_free_state(fresh);

    whisper_state* st = whisper_init_state(ctx);
    // Leaves the decode's audio context set in the state for the parts below.
    full.time([&] { whisper_full_with_state(ctx, st, p, audio.data(), n); });
    for (int i = 0; i < whisper_full_n_segments_from_state(st); ++i)
      tokens += whisper_full_n_tokens_from_state(st, i);
    mel.time([&] { whisper_pcm_to_mel_with_state(ctx, st, audio.data(), n, threads); });
    encode.time([&] { whisper_encode_with_state(ctx, st, 0, threads); });
    if (multilingual)
      detect_short.time(
          [&] { whisper_lang_auto_detect_with_state(ctx, st, 0, threads, probs.data()); });
    whisper_free_state(st);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["mel_encoder_ms"] = (mel.wall + encode.wall) / runs;
  state.counters["mel_encoder_cpu_ms"] = (mel.cpu + encode.cpu) / runs;
  state.counters["detect_full_ms"] = detect_full.wall / runs;
  state.counters["detect_full_cpu_ms"] = detect_full.cpu / runs;
  state.counters["detect_short_ms"] = detect_short.wall / runs;
  state.counters["detect_short_cpu_ms"] = detect_short.cpu / runs;
  state.counters["tokens"] = tokens / runs;
  state.counters["decoder_ms_per_token"] =
      tokens > 0 ? (full.wall - mel.wall - encode.wall) / tokens : 0.0;
  state.counters["decoder_cpu_ms_per_token"] =
      tokens > 0 ? (full.cpu - mel.cpu - encode.cpu) / tokens : 0.0;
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
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeGenerated, base_en_final, std::string("base.en"), true)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeParts, base, std::string("base"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DecodeParts, base_en, std::string("base.en"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DecodeUpstreamTiny, final, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeUpstreamTiny, partial, false)->Unit(benchmark::kMillisecond);

}  // namespace

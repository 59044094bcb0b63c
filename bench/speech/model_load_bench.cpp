// Model load against its floor, whisper-cli built from the same whisper.cpp source with the same
// flags (the "load time" it prints for the same model file, with flash attention off as the
// program has it by default). Each run is a fresh process, so what the program does once per run
// (the backends' device probe) counts as a user's preload pays it; the two are run in turn so
// both see the same machine load. Beside them: the engine made ready around the model (its
// decoding state, which whisper-cli makes after its load time as well), and a second load in the
// same process. TOLM_BENCH_MODEL names the generated model ("base.en" unless
// set; "base", "tiny", ...).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model/whisper_model.h"

namespace {

using namespace std::chrono_literals;

// The number after `label` in `text`, or -1.
double figure_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// A second of silence, 16 kHz mono 16-bit: whisper-cli wants a file to open.
void write_silence(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t samples = 16000;
  out << "RIFF";
  u32(36 + samples * 2);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out << "data";
  u32(samples * 2);
  const std::vector<char> zeros(samples * 2, 0);
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

void BM_ModelLoadAgainstWhisperCli(benchmark::State& state) {
  auto dims = tolm::test::WhisperDims::for_bench("base.en");
  if (!dims) {
    state.SkipWithError("unknown model size");
    return;
  }
  tolm::test::TempDir dir;
  tolm::test::ChildProcess::Options options;
  options.env["TAVIK_FLASH_ATTN"] = std::nullopt;
  const auto model = dir.path() / "model.bin", wav = dir.path() / "silence.wav";
  const auto out = dir.path() / "out.txt";
  // The output file is appended to: each command gets it empty.
  auto run = [&](const std::vector<std::string>& argv) {
    std::filesystem::remove(out);
    return tolm::test::run_command(argv, out, options, 120s);
  };
  tolm::test::write_whisper_model(model, *dims);
  write_silence(wav);
  std::vector<double> ours, ready, again, floor;
  for (auto _ : state) {
    auto probe = run({TOLM_MODEL_LOAD_PROBE, model.string()});
    // 50 ms of audio is too short to decode: whisper-cli loads, prints its timings and ends.
    auto cli =
        run({TOLM_WHISPER_CLI, "-m", model.string(), "-f", wav.string(), "-nfa", "-d", "50"});
    const double load = figure_after(probe.output, "load_ms ");
    const double cli_load = figure_after(cli.output, "load time =");
    if (probe.status != 0 || cli.status != 0 || load < 0 || cli_load < 0) {
      state.SkipWithError((probe.output + cli.output).c_str());
      return;
    }
    ours.push_back(load);
    ready.push_back(figure_after(probe.output, "ready_ms "));
    again.push_back(figure_after(probe.output, "again_ms "));
    floor.push_back(cli_load);
    state.SetIterationTime(load / 1000);
  }
  state.counters["load_ms"] = median(ours);
  state.counters["whisper_cli_load_ms"] = median(floor);
  state.counters["ratio"] = median(ours) / median(floor);
  // The fastest runs, which a busy machine disturbs least.
  state.counters["load_min_ms"] = std::ranges::min(ours);
  state.counters["whisper_cli_load_min_ms"] = std::ranges::min(floor);
  state.counters["again_ms"] = median(again);
  state.counters["ready_ms"] = median(ready);
}
BENCHMARK(BM_ModelLoadAgainstWhisperCli)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace

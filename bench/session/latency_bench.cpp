// Latency of a listening session: the time from the end of a played sentence (the player exits
// once the sound server has taken its last sample; the sentence ends with its last sound) to
// the sentence's final transcript event. Counters: median and p95 of that, the median wait for
// the activity event that says the speakers went quiet, and the median final decode as the
// engine timed it.
// The first sentence's figure is also given alone: its decode is the first on a freshly loaded
// model and pays for the decoding state's memory.
// Run under scripts/with-pulse or alone (it starts its own sound server). The model is generated
// at the size of the base-size model the program offers, the English-only "base.en";
// TOLM_BENCH_MODEL names another size ("base", "tiny", ...).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/event_sink.h"
#include "session/session.h"
#include "tests/support/pulse/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model/whisper_model.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Notes when each final interviewer line arrives, and when the speakers go quiet.
class FinalClock : public tolm::EventSink {
 public:
  void emit(std::string_view event, const tolm::json::Json& payload) override {
    std::lock_guard lock(mu_);
    if (event == "speech-activity" && payload.value("active", true) == false) {
      quiet_.push_back(Clock::now());
      return;
    }
    if (event != "transcript" || payload.value("kind", "") != "final" ||
        payload.value("channel", "") != "interviewer")
      return;
    finals_.push_back(Clock::now());
    cv_.notify_all();
  }
  void emit_to(std::string_view, std::string_view, const tolm::json::Json&) override {}

  // The first final at or after `after`, waiting up to `limit`.
  std::optional<Clock::time_point> final_after(Clock::time_point after, Clock::duration limit) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto t : finals_)
        if (t >= after) found = t;
      return found.has_value();
    });
    return found;
  }

  // The first quiet event at or after `after`.
  std::optional<Clock::time_point> quiet_after(Clock::time_point after) {
    std::lock_guard lock(mu_);
    for (auto t : quiet_)
      if (t >= after) return t;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> finals_;
  std::vector<Clock::time_point> quiet_;
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(q * double(values.size() - 1) + 0.5))];
}

void BM_SentenceEndToFinalLine(benchmark::State& state) {
  const char* name = std::getenv("TOLM_BENCH_MODEL");
  auto dims = tolm::test::WhisperDims::named(name ? name : "base.en");
  if (!dims) {
    state.SkipWithError("unknown model size");
    return;
  }
  tolm::test::TempDir dir;
  const auto model = dir.path() / "model.bin";
  tolm::test::write_whisper_model(model, *dims);
  tolm::test::PulseServer server;
  const auto spoken = dir.path() / "spoken.wav";
  const auto wav = dir.path() / "sentence.wav";
  if (server.run({"espeak-ng", "-w", spoken.string(), "How would you design a rate limiter"})
          .status != 0) {
    state.SkipWithError("espeak-ng failed");
    return;
  }
  // The speech synthesiser ends with 0.3 s of silence, which would count towards the
  // segmenter's pause: cut at the last sound as loud as the activity threshold (1 %).
  if (server
          .run({"sox", spoken.string(), wav.string(), "reverse", "silence", "1", "0.02", "1%",
                "reverse"})
          .status != 0) {
    state.SkipWithError("sox failed");
    return;
  }

  FinalClock sink;
  auto app = std::make_shared<tolm::app::AppState>();
  if (auto started = tolm::session::session_start(app, sink, model.string(), std::nullopt);
      !started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  std::vector<double> seconds, quiet_seconds;
  for (auto _ : state) {
    auto player =
        server.spawn({"paplay", "--device", tolm::test::PulseServer::kSpeakers, wav.string()});
    player->wait_for(60s);
    const auto ended = Clock::now();
    auto final_at = sink.final_after(ended, 600s);
    if (!final_at) {
      state.SkipWithError("no final line");
      break;
    }
    const double s = std::chrono::duration<double>(*final_at - ended).count();
    seconds.push_back(s);
    if (auto quiet = sink.quiet_after(ended))
      quiet_seconds.push_back(std::chrono::duration<double>(*quiet - ended).count());
    state.SetIterationTime(s);
    std::this_thread::sleep_for(1s);  // the segmenter's pause and a gap between sentences
  }
  tolm::session::session_teardown(*app);
  if (seconds.empty()) return;
  state.counters["median_ms"] = quantile(seconds, 0.5) * 1000;
  state.counters["p95_ms"] = quantile(seconds, 0.95) * 1000;
  state.counters["first_ms"] = seconds.front() * 1000;
  // The parts: until the activity event says the speakers went quiet (the capture's delay plus
  // the 300 ms hold), and the final decodes as the engine timed them.
  state.counters["quiet_median_ms"] = quantile(quiet_seconds, 0.5) * 1000;
  std::vector<double> decodes;
  {
    auto cached = app->engine.lock();
    if (**cached)
      for (auto ms : (**cached)->second->final_latencies()) decodes.push_back(double(ms));
  }
  state.counters["decode_median_ms"] = quantile(decodes, 0.5);
}
BENCHMARK(BM_SentenceEndToFinalLine)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Latency of a listening session: the time from the end of a played sentence (the player exits
// once the sound server has taken its last sample) to the sentence's final transcript event.
// Run under scripts/with-pulse or alone (it starts its own sound server). The model is generated
// at base size; TOLM_BENCH_MODEL names another size ("base.en", "tiny", ...).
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

// Notes when each final interviewer line arrives.
class FinalClock : public tolm::EventSink {
 public:
  void emit(std::string_view event, const tolm::json::Json& payload) override {
    if (event != "transcript" || payload.value("kind", "") != "final" ||
        payload.value("channel", "") != "interviewer")
      return;
    std::lock_guard lock(mu_);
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> finals_;
};

void BM_SentenceEndToFinalLine(benchmark::State& state) {
  const char* name = std::getenv("TOLM_BENCH_MODEL");
  auto dims = tolm::test::WhisperDims::named(name ? name : "base");
  if (!dims) {
    state.SkipWithError("unknown model size");
    return;
  }
  tolm::test::TempDir dir;
  const auto model = dir.path() / "model.bin";
  tolm::test::write_whisper_model(model, *dims);
  tolm::test::PulseServer server;
  const auto wav = dir.path() / "sentence.wav";
  if (server.run({"espeak-ng", "-w", wav.string(), "How would you design a rate limiter"}).status !=
      0) {
    state.SkipWithError("espeak-ng failed");
    return;
  }

  FinalClock sink;
  auto app = std::make_shared<tolm::app::AppState>();
  if (auto started = tolm::session::session_start(app, sink, model.string(), std::nullopt);
      !started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  std::vector<double> seconds;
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
    state.SetIterationTime(s);
    std::this_thread::sleep_for(1s);  // the segmenter's pause and a gap between sentences
  }
  tolm::session::session_teardown(*app);
  if (seconds.empty()) return;
  std::ranges::sort(seconds);
  auto at = [&](double q) {
    return seconds[std::min(seconds.size() - 1,
                            static_cast<std::size_t>(q * double(seconds.size() - 1) + 0.5))];
  };
  state.counters["median_ms"] = at(0.5) * 1000;
  state.counters["p95_ms"] = at(0.95) * 1000;
}
BENCHMARK(BM_SentenceEndToFinalLine)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

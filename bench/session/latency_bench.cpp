// Latency of a listening session: the time from the end of a played sentence (the player exits
// once the sound server has taken its last sample; the sentence ends with its last sound) to
// the sentence's final transcript event. Each line is printed split into its parts: the pause
// wait (until the chunk that completes the segmenter's pause has been captured and reaches the
// stream: the utterance's close), the final decode as the engine timed it, and the rest (from
// the close to the decode's start, and from its end to the event). Counters: the medians of
// each, p95 of the whole, the median wait for the activity event that says the speakers went
// quiet (the activity hold is shorter than the segmenter's pause), and the CPU the process uses
// while the session listens to silence.
// The first sentence's figures are also given alone, the whole and its decode: its decode is the
// first of a freshly loaded engine.
// Run under scripts/with-pulse or alone (it starts its own sound server). The model is generated
// at the size of the base-size model the program offers, the English-only "base.en";
// TOLM_BENCH_MODEL names another size ("base", "tiny", ...).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/event_sink.h"
#include "session/session.h"
#include "speech/capture.h"
#include "speech/vad.h"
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

// The real loopback capture, relayed chunk by chunk to the session's stream, noting when a chunk
// closes an utterance by the segmenter's own rule (the stream's segmenter sees the same chunks).
// The relay is one more hand-over between threads than the program has; it counts in the rest.
class CloseClock {
 public:
  tolm::session::CaptureStart capture() {
    return [shared = shared_](
               bool microphone) -> std::expected<tolm::speech::ChunkStream, tolm::AppError> {
      auto real = tolm::speech::start_capture(microphone);
      if (!real || microphone) return real;
      auto relayed = tolm::speech::ChunkQueue::make();
      // The relay outlives the bench until its next chunk finds the session gone.
      std::thread([shared, in = std::move(*real), out = std::move(relayed.sender)]() mutable {
        tolm::speech::VadState vad;
        while (auto chunk = in.next()) {
          auto seg = tolm::speech::vad_segmenter(vad, chunk->samples);
          const auto now = Clock::now();
          if (!out.try_send(std::move(*chunk)) && !out.is_open()) return;
          if (seg && seg->is_final) {
            std::lock_guard lock(shared->mu);
            shared->closes.push_back(now);
          }
        }
      }).detach();
      return std::move(relayed.stream);
    };
  }

  std::optional<Clock::time_point> close_after(Clock::time_point after) {
    std::lock_guard lock(shared_->mu);
    for (auto t : shared_->closes)
      if (t >= after) return t;
    return std::nullopt;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Clock::time_point> closes;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(q * double(values.size() - 1) + 0.5))];
}

void BM_SentenceEndToFinalLine(benchmark::State& state) {
  auto dims = tolm::test::WhisperDims::for_bench("base.en");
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
  CloseClock closes;
  tolm::session::ListeningState listening;
  auto answers = std::make_shared<tolm::assist::AnswerState>();
  tolm::session::StartParts parts;
  parts.capture = closes.capture();
  if (auto started = tolm::session::session_start(listening, answers, sink, model.string(),
                                                  std::nullopt, {}, parts);
      !started) {
    state.SkipWithError(started.error().display().c_str());
    return;
  }
  std::vector<double> seconds, quiet_seconds, pause_seconds;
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
    // The last close before the line: the one that was decoded into it.
    std::optional<Clock::time_point> closed;
    for (auto t = closes.close_after(ended); t && *t <= *final_at; t = closes.close_after(*t + 1ns))
      closed = t;
    pause_seconds.push_back(closed ? std::chrono::duration<double>(*closed - ended).count() : -1);
    state.SetIterationTime(s);
    std::this_thread::sleep_for(1s);  // the segmenter's pause and a gap between sentences
  }
  // What the session costs while it listens to silence, decoder threads included.
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(5s);
  const double idle_cpu = (cpu_seconds() - cpu_before) /
                          std::chrono::duration<double>(Clock::now() - wall_before).count();
  std::vector<double> decodes;
  {
    auto cached = listening.engine.lock();
    if (**cached)
      for (auto ms : (**cached)->second->final_latencies()) decodes.push_back(double(ms) / 1000);
  }
  tolm::session::session_teardown(listening, *answers);
  if (seconds.empty()) return;
  // One final decode per line when every line gave its final and nothing else was decoded.
  const bool paired = decodes.size() == seconds.size();
  std::vector<double> rests;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    if (!paired || pause_seconds[i] < 0) {
      std::printf("line %zu: %.0f ms (split not available)\n", i + 1, seconds[i] * 1000);
      continue;
    }
    const double rest = seconds[i] - pause_seconds[i] - decodes[i];
    rests.push_back(rest);
    std::printf("line %zu: %.0f ms = pause wait %.0f + decode %.0f + rest %.0f\n", i + 1,
                seconds[i] * 1000, pause_seconds[i] * 1000, decodes[i] * 1000, rest * 1000);
  }
  std::fflush(stdout);
  state.counters["median_ms"] = quantile(seconds, 0.5) * 1000;
  state.counters["p95_ms"] = quantile(seconds, 0.95) * 1000;
  state.counters["first_ms"] = seconds.front() * 1000;
  // The activity event says the speakers went quiet after the capture's delay plus a 300 ms hold;
  // the segmenter closes the utterance only after its own longer pause.
  state.counters["quiet_median_ms"] = quantile(quiet_seconds, 0.5) * 1000;
  std::erase_if(pause_seconds, [](double p) { return p < 0; });
  state.counters["pause_median_ms"] = quantile(pause_seconds, 0.5) * 1000;
  state.counters["decode_median_ms"] = quantile(decodes, 0.5) * 1000;
  if (paired) state.counters["first_decode_ms"] = decodes.front() * 1000;
  state.counters["rest_median_ms"] = quantile(rests, 0.5) * 1000;
  state.counters["idle_cpu_pct"] = idle_cpu * 100;
}
BENCHMARK(BM_SentenceEndToFinalLine)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The capture path on one core: 48 kHz stereo device buffers through the mixer and resampler,
// the chunk queue and the segmenter. Counter "x_realtime" is audio seconds per second of work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "speech/resample.h"
#include "speech/vad.h"

namespace tolm::speech {
namespace {

constexpr int kDeviceRate = 48000;
constexpr int kSeconds = 60;
constexpr int kFramesPerCallback = 960;  // 20 ms fragments

// Speech-like audio: 3 s of a loud tone, then 1 s of near silence, repeated.
std::vector<float> device_audio() {
  // Interleaved stereo, left then right per frame: 48000 × 60 × 2 = 5,760,000 floats.
  std::vector<float> out(std::size_t{kDeviceRate} * kSeconds * 2);
  for (std::size_t f = 0; f < out.size() / 2; ++f) {
    const double t = double(f) / kDeviceRate;
    // Loud for the first 3 s of each 4 s period, so t = 3.5 is quiet and t = 4.2 is loud again.
    const bool loud = std::fmod(t, 4.0) < 3.0;
    const float v = static_cast<float>((loud ? 0.3 : 0.001) * std::sin(2 * M_PI * 220 * t));
    out[2 * f] = v;
    out[2 * f + 1] = 0.5f * v;
  }
  return out;
}

void BM_CapturePath60s48kStereo(benchmark::State& state) {
  const auto audio = device_audio();
  std::size_t segments = 0;
  for (auto _ : state) {
    auto queue = ChunkQueue::make();
    ResampleState rs(kDeviceRate, 2, std::move(queue.sender));
    VadState vad;
    // Each step takes 960 frames × 2 channels = 1920 floats; 2,880,000 frames make exactly 3000
    // callbacks, so the min below never shortens a fragment with these constants.
    for (std::size_t at = 0; at < audio.size(); at += kFramesPerCallback * 2) {
      const std::size_t n = std::min<std::size_t>(kFramesPerCallback * 2, audio.size() - at);
      on_input_f32(rs, std::span<const float>(audio.data() + at, n));
      // Every ready chunk goes to the segmenter after each callback, so the queue is drained
      // before the next device buffer arrives.
      while (true) {
        auto poll = queue.stream.try_next();
        if (poll.state != ChunkSource::State::Ready) break;
        if (auto seg = vad_segmenter(vad, poll.chunk->samples)) {
          ++segments;
          benchmark::DoNotOptimize(seg->samples.data());
        }
      }
    }
    // Flushes a segment still open when the audio ends, so it is counted too.
    if (auto seg = vad_finish(vad)) ++segments;
  }
  // The rate counter multiplies 60 by the iteration count and divides by the elapsed time, giving
  // audio seconds per second of work.
  state.counters["x_realtime"] =
      benchmark::Counter(double(kSeconds), benchmark::Counter::kIsIterationInvariantRate);
  // `segments` adds up over all iterations; dividing by the iteration count gives segments per 60
  // s run.
  state.counters["segments"] =
      benchmark::Counter(double(segments), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CapturePath60s48kStereo)->Unit(benchmark::kMillisecond);

void BM_Resample60s48kStereo(benchmark::State& state) {
  const auto audio = device_audio();
  for (auto _ : state) {
    auto queue = ChunkQueue::make();
    ResampleState rs(kDeviceRate, 2, std::move(queue.sender));
    for (std::size_t at = 0; at < audio.size(); at += kFramesPerCallback * 2) {
      const std::size_t n = std::min<std::size_t>(kFramesPerCallback * 2, audio.size() - at);
      on_input_f32(rs, std::span<const float>(audio.data() + at, n));
      // Chunks are drained but not segmented, so this times the mixer, resampler and queue alone.
      while (queue.stream.try_next().state == ChunkSource::State::Ready) {
      }
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(double(kSeconds), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Resample60s48kStereo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolm::speech

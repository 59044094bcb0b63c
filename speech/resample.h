#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "speech/audio_chunk.h"

// Mono mix and linear-interpolation resampling of device audio to 16 kHz, cut into chunks.
namespace tolm::speech {

// Per-stream state of the mixer and resampler, owned by one stream's data callback.
struct ResampleState {
  ResampleState(double device_rate, unsigned channels, ChunkSender sender);

  std::vector<float> pending;  // 16 kHz samples not yet sent (fewer than a chunk between calls)
  std::optional<float> carry;  // last mono sample of the previous call
  double device_rate;
  unsigned channels;      // at least 1
  double position = 0.0;  // read position of the next output sample in the next mono buffer
  ChunkSender sender;
};

// Mixes an interleaved buffer to mono, resamples it to 16 kHz, and sends every whole chunk
// without waiting; a chunk that does not fit in the queue is dropped.
void resample_to_16k(ResampleState& state, std::span<const float> data);

// Data callbacks per device sample format; the integer ones convert to float first.
void on_input_f32(ResampleState& state, std::span<const float> data);
void on_input_i16(ResampleState& state, std::span<const std::int16_t> data);
void on_input_u16(ResampleState& state, std::span<const std::uint16_t> data);

}  // namespace tolm::speech

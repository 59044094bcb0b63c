#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Energy-based speech segmenter over one source's 16 kHz mono stream, one chunk at a time.
namespace tolm::speech {

// Durations in milliseconds of audio; 16 samples per millisecond.
struct VadConfig {
  float threshold = 0.01f;  // RMS at or above which a chunk is speech
  std::uint32_t silence_ms = 450;
  std::uint32_t partial_ms = 1200;
  std::uint32_t max_ms = 7500;
  std::uint32_t min_speech_ms = 300;
  std::uint32_t preroll_ms = 200;
};

struct SpeechSegment {
  std::vector<float> samples;  // pre-roll included
  std::uint64_t start_ms = 0;  // audio time of the chunk that opened the segment
  bool is_final = false;
};

struct VadState {
  explicit VadState(VadConfig c = {}) : config(c) {}

  std::vector<float> segment;
  std::vector<float> preroll;
  VadConfig config;
  std::uint64_t preroll_len_at_start = 0;
  std::uint64_t silence_run = 0;
  std::uint64_t since_partial = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t start_ms = 0;
  bool in_speech = false;
};

// Advances the state by one chunk; at most one segment (a partial copy or a final) results.
std::optional<SpeechSegment> vad_segmenter(VadState& state, std::span<const float> chunk);

// At the end of the stream: the open segment as a final when it holds enough speech. The state
// is idle afterwards.
std::optional<SpeechSegment> vad_finish(VadState& state);

}  // namespace tolm::speech

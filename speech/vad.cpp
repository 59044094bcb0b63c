/*
 * Splits one 16 kHz mono stream into speech segments by chunk loudness. While idle, quiet chunks
 * fill a bounded pre-roll buffer. The first loud chunk opens a segment that starts with that
 * pre-roll. The segment grows until it reaches max_ms of samples on a loud chunk, or until
 * silence_ms of trailing quiet. Meanwhile, a copy is emitted as a partial for every partial_ms of
 * loud audio. vad_finish closes whatever is open at the stream's end.
 */
#include "speech/vad.h"

#include <cmath>
#include <utility>

namespace tolm::speech {

namespace {

constexpr std::uint64_t kSampleRate = 16000;
// 16 samples per millisecond; every duration conversion here assumes this rate.
constexpr std::uint64_t kSamplesPerMs = kSampleRate / 1000;

std::uint64_t samples_of(std::uint32_t ms) {
  return std::uint64_t{ms} * kSamplesPerMs;
}

std::uint64_t sub_floor0(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

void to_idle(VadState& st) {
  st.in_speech = false;
  st.segment.clear();
  st.preroll_len_at_start = 0;
  st.silence_run = 0;
  st.since_partial = 0;
}

SpeechSegment take_final(VadState& st) {
  SpeechSegment seg{std::move(st.segment), st.start_ms, true};
  st.segment = {};
  to_idle(st);
  return seg;
}

bool is_loud(std::span<const float> chunk, float threshold) {
  float sum = 0.0f;
  for (float x : chunk) sum += x * x;
  // An empty chunk would divide by zero here, which is why vad_segmenter returns early for one.
  const float rms = std::sqrt(sum / static_cast<float>(chunk.size()));
  return rms >= threshold;  // NaN compares false: quiet
}

}  // namespace

std::optional<SpeechSegment> vad_segmenter(VadState& st, std::span<const float> chunk) {
  const std::uint64_t n = chunk.size();
  if (n == 0) return std::nullopt;
  const VadConfig& cfg = st.config;
  std::optional<SpeechSegment> result;

  if (is_loud(chunk, cfg.threshold)) {
    if (!st.in_speech) {
      st.in_speech = true;
      // Example: after 24,000 samples the segment starts at 1500 ms, the time of the opening
      // chunk; the pre-roll is not counted back.
      st.start_ms = st.total_samples * 1000 / kSampleRate;
      st.since_partial = 0;
      // Remembered so the pre-roll does not count toward the minimum speech length.
      st.preroll_len_at_start = st.preroll.size();
      st.segment = std::move(st.preroll);
      st.preroll = {};
    }
    st.segment.insert(st.segment.end(), chunk.begin(), chunk.end());
    st.silence_run = 0;
    // Only loud samples count toward the next partial.
    st.since_partial += n;
    if (st.segment.size() >= samples_of(cfg.max_ms)) {
      result = take_final(st);
    } else if (st.since_partial >= samples_of(cfg.partial_ms)) {
      st.since_partial = 0;
      result = SpeechSegment{st.segment, st.start_ms, false};
    }
  } else if (st.in_speech) {
    // The length limit applies to loud chunks only, so a segment ends at a pause when it can.
    st.segment.insert(st.segment.end(), chunk.begin(), chunk.end());
    st.silence_run += n;
    if (st.silence_run >= samples_of(cfg.silence_ms)) {
      // Example with the defaults: 3200 pre-roll + 4000 loud + 7200 quiet samples leave 4000 of
      // speech. That is under min_speech's 4800, so the segment is discarded, though the state
      // still goes idle.
      const std::uint64_t speech =
          sub_floor0(sub_floor0(st.segment.size(), st.silence_run), st.preroll_len_at_start);
      SpeechSegment seg = take_final(st);
      if (speech >= samples_of(cfg.min_speech_ms)) result = std::move(seg);
    }
  } else {
    st.preroll.insert(st.preroll.end(), chunk.begin(), chunk.end());
    const std::uint64_t keep = samples_of(cfg.preroll_ms);
    if (st.preroll.size() > keep)
      st.preroll.erase(st.preroll.begin(), st.preroll.end() - static_cast<std::ptrdiff_t>(keep));
  }

  st.total_samples += n;
  return result;
}

std::optional<SpeechSegment> vad_finish(VadState& st) {
  if (!st.in_speech) {
    to_idle(st);
    return std::nullopt;
  }
  const bool enough =
      sub_floor0(st.segment.size(), st.preroll_len_at_start) >= samples_of(st.config.min_speech_ms);
  SpeechSegment seg = take_final(st);
  if (!enough) return std::nullopt;
  return seg;
}

}  // namespace tolm::speech

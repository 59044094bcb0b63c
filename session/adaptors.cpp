/*
 * Sits between the captures and transcription. capture_pair_task starts both sources in a fixed
 * order. Two ChunkSource decorators each wrap a source and forward every call to it.
 * ActivitySource measures each delivered chunk to track when speech starts and stops.
 * MicGateSource zeroes the candidate's chunks while both microphone flags are off. Both act only
 * on chunks actually delivered, from next or from a Ready try_next.
 */
#include "session/adaptors.h"

#include <algorithm>
#include <cmath>

#include "speech/capture.h"

namespace tolm::session {

// A failed microphone start is kept in its entry and does not prevent the loopback start.
std::vector<CaptureEntry> capture_pair_task(const CaptureStart& start) {
  std::vector<CaptureEntry> entries;
  entries.push_back({speech::Speaker::Candidate, start(true)});
  entries.push_back({speech::Speaker::Interviewer, start(false)});
  return entries;
}

CaptureStart real_capture_start() {
  return [](bool microphone) { return speech::start_capture(microphone); };
}

std::optional<speech::AudioChunk> ActivitySource::next(std::stop_token stop) {
  auto chunk = inner_->next(stop);
  if (chunk) observe(*chunk);
  return chunk;
}

speech::ChunkSource::Poll ActivitySource::try_next() {
  Poll p = inner_->try_next();
  if (p.state == State::Ready && p.chunk) observe(*p.chunk);
  return p;
}

// level is the chunk's RMS, and ts_ms is the end of this chunk on the stream's sample clock. For
// example, 8000 samples in total at 16000 Hz give 500 ms. A rate of 0 is taken as 1.
void ActivitySource::observe(const speech::AudioChunk& chunk) {
  if (chunk.samples.empty()) return;
  const std::uint64_t n = chunk.samples.size();
  const std::uint64_t rate = chunk.sample_rate == 0 ? 1 : chunk.sample_rate;
  total_samples_ += n;
  float sum = 0.0f;
  for (float s : chunk.samples) sum += s * s;
  const float level = std::sqrt(sum / static_cast<float>(n));
  const std::uint64_t ts_ms = total_samples_ * 1000 / rate;

  auto send = [&](bool active) {
    json::Json payload = json::Json::object();
    payload["active"] = active;
    payload["ts_ms"] = ts_ms;
    send_event(*events_, kSpeechActivity, payload);
  };
  if (level >= kActivityLevel) {
    quiet_samples_ = 0;
    if (!active_) {
      active_ = true;
      send(true);
    }
  } else if (active_) {
    quiet_samples_ += n;
    // The comparison uses products to avoid integer division. At 16000 Hz, 4800 quiet samples
    // reach 300 ms; any loud chunk resets the count.
    if (quiet_samples_ * 1000 >= rate * kQuietHoldMs) {
      active_ = false;
      quiet_samples_ = 0;
      send(false);
    }
  }
}

std::optional<speech::AudioChunk> MicGateSource::next(std::stop_token stop) {
  auto chunk = inner_->next(stop);
  if (chunk) gate(*chunk);
  return chunk;
}

speech::ChunkSource::Poll MicGateSource::try_next() {
  Poll p = inner_->try_next();
  if (p.state == State::Ready && p.chunk) gate(*p.chunk);
  return p;
}

void MicGateSource::gate(speech::AudioChunk& chunk) const {
  const bool open = mic_open_->load(std::memory_order_relaxed);
  const bool held = push_to_talk_->load(std::memory_order_relaxed);
  // Either flag set leaves the samples untouched.
  if (!open && !held) std::ranges::fill(chunk.samples, 0.0f);
}

}  // namespace tolm::session

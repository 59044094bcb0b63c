#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/locks.h"
#include "speech/audio_chunk.h"
#include "speech/segment_result.h"

// What sits between a capture and its transcription stream: the start of both captures, the
// interviewer's speech-activity events and the microphone gate.
namespace tolm::session {

struct CaptureEntry {
  speech::Speaker speaker;
  Result<speech::ChunkStream> result;
};

// Starts one source (true: microphone, false: loopback) and waits for its set-up.
using CaptureStart = std::function<Result<speech::ChunkStream>(bool microphone)>;
// The audio system's default devices.
CaptureStart real_capture_start();

// Blocking: the microphone first, then loopback once the first start has returned either way.
// Always two entries, Candidate then Interviewer.
std::vector<CaptureEntry> capture_pair_task(const CaptureStart& start);

inline constexpr float kActivityLevel = 0.01f;
inline constexpr std::uint64_t kQuietHoldMs = 300;
// {active, ts_ms}: the interviewer started or stopped talking.
inline constexpr EventSpec kSpeechActivity{"speech-activity", Payload::Record, Reach::All};

// The interviewer's chunks, passed on unchanged; "speech-activity" goes to every window when
// the interviewer starts (a chunk's RMS reaches 0.01) and stops (300 ms of quieter audio) talking.
class ActivitySource final : public speech::ChunkSource {
 public:
  ActivitySource(std::unique_ptr<speech::ChunkSource> inner, EventSink& events)
      : inner_(std::move(inner)), events_(&events) {}

  std::optional<speech::AudioChunk> next(std::stop_token stop = {}) override;
  Poll try_next() override;
  speech::SizeHint size_hint() const override { return inner_->size_hint(); }

  bool active() const { return active_; }

 private:
  void observe(const speech::AudioChunk& chunk);

  std::unique_ptr<speech::ChunkSource> inner_;
  EventSink* events_;
  std::uint64_t total_samples_ = 0;
  std::uint64_t quiet_samples_ = 0;
  bool active_ = false;
};

// The candidate's chunks: silence unless the microphone is open or push-to-talk is held. The
// chunk keeps its length and rate, so the stream's timing is unchanged.
class MicGateSource final : public speech::ChunkSource {
 public:
  MicGateSource(std::unique_ptr<speech::ChunkSource> inner, SharedFlag mic_open,
                SharedFlag push_to_talk)
      : inner_(std::move(inner)),
        mic_open_(std::move(mic_open)),
        push_to_talk_(std::move(push_to_talk)) {}

  std::optional<speech::AudioChunk> next(std::stop_token stop = {}) override;
  Poll try_next() override;
  speech::SizeHint size_hint() const override { return inner_->size_hint(); }

 private:
  void gate(speech::AudioChunk& chunk) const;

  std::unique_ptr<speech::ChunkSource> inner_;
  SharedFlag mic_open_;
  SharedFlag push_to_talk_;
};

}  // namespace tolm::session

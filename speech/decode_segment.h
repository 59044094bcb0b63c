#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "speech/decode_worker.h"
#include "speech/engine.h"
#include "speech/segment_result.h"
#include "speech/vad.h"

// One speech segment to at most one transcript result: finals to the cloud when a transcriber
// is set (falling back to the device on any failure), everything else to the decode worker.
namespace tolm::speech {

inline constexpr std::size_t kPartialCapSamples = 160000;  // partials decode their last 10 s

// A value: a result, or none (not speech, a prompt echo, silence, or the wait was stopped).
using SegmentOutcome = Result<std::optional<SegmentResult>>;

// end_ms = start_ms + floor(n * 1000 / 16000) for the segment as received.
std::uint64_t segment_end_ms(std::uint64_t start_ms, std::size_t samples);

// Blocks the calling task (never a decode worker) until the outcome is known or `stop` is
// requested. A local job already queued runs on regardless; its reply is then dropped.
SegmentOutcome decode_segment(SpeechSegment segment, const WhisperContextHandle& ctx,
                              const JobSender& jobs, const CloudSlot& cloud,
                              const PromptSlot& prompt, Speaker speaker, std::stop_token stop = {});

}  // namespace tolm::speech

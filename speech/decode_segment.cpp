/*
 * Turns one speech segment into a transcript result or none. Finals go first to the cloud
 * transcriber when one is set and not resting. Otherwise, or after a cloud failure that was not a
 * stop, the segment becomes a job on the decode worker and this task waits for its reply. Both
 * paths drop non-speech text and prompt echoes, and local decodes are also dropped above the
 * no-speech threshold.
 */
#include "speech/decode_segment.h"

#include <algorithm>

#include "base/log.h"
#include "speech/cloud_stt.h"
#include "speech/decode_local.h"
#include "speech/text_filters.h"

namespace tolm::speech {

std::uint64_t segment_end_ms(std::uint64_t start_ms, std::size_t samples) {
  // Example: start 1000 with 24000 samples gives 1000 + 1500 = 2500.
  return start_ms + static_cast<std::uint64_t>(samples) * 1000 / 16000;
}

namespace {

bool dropped(std::string_view text, std::string_view prompt) {
  return is_non_speech_text(text) || is_prompt_echo(text, prompt);
}

}  // namespace

SegmentOutcome decode_segment(SpeechSegment segment, const WhisperContextHandle& ctx,
                              const JobSender& jobs, const CloudSlot& cloud,
                              const PromptSlot& prompt, Speaker speaker, std::stop_token stop) {
  WhisperContextHandle ctx_ref = ctx;
  // One copy serves both the cloud and the local decode, so a prompt changed meanwhile cannot
  // split them.
  const std::string prompt_copy = prompt.copy();

  SegmentResult result;
  result.start_ms = segment.start_ms;
  // Measured before partials are trimmed, so end_ms covers the whole segment.
  result.end_ms = segment_end_ms(segment.start_ms, segment.samples.size());
  result.speaker = speaker;
  result.is_final = segment.is_final;

  auto& samples = segment.samples;
  if (!segment.is_final && samples.size() > kPartialCapSamples) {
    // Keeps the newest 10 s: a 12 s partial loses its first 2 s.
    samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(kPartialCapSamples));
  }

  if (segment.is_final) {
    if (auto transcriber = cloud.get(); transcriber && transcriber->available()) {
      auto text = transcriber->transcribe(samples, prompt_copy, stop);
      // Dropped here, so this call does not keep a replaced transcriber alive through the local
      // fallback.
      transcriber.reset();
      if (text) {
        if (dropped(*text, prompt_copy)) return std::optional<SegmentResult>();
        result.text = std::move(*text);
        return result;
      }
      // A stopped cloud call ends with no result rather than falling back.
      if (stop.stop_requested()) return std::optional<SegmentResult>();
      log::line("tavik stt: cloud final failed, local fallback: ", text.error().display());
    }
  }

  rt::Promise<LocalReply> reply_tx;
  auto reply_rx = reply_tx.job();
  DecodeJob job;
  job.kind = segment.is_final ? kFinalJob : kPartialJob;
  job.job = [prompt_for_job = prompt_copy, samples = std::move(samples),
             ctx_job = std::move(ctx_ref), tx = std::move(reply_tx),
             is_final = segment.is_final]() mutable {
    decode_local(std::move(prompt_for_job), std::move(samples), std::move(ctx_job), std::move(tx),
                 is_final);
  };
  // If the worker is gone, the job dies uncalled and its reply closes. The wait below then reports
  // the decode thread unavailable.
  jobs.send(std::move(job));

  auto reply = rt::await(reply_rx, stop);
  if (!reply) {
    if (reply.error() == rt::WaitError::Stopped) return std::optional<SegmentResult>();
    return std::unexpected(AppError::stt("decode thread unavailable"));
  }
  if (!*reply) return std::unexpected(reply->error());
  LocalDecode& local = **reply;
  // The no-speech check applies only to local decodes.
  if (dropped(local.text, prompt_copy) || local.no_speech > kNoSpeechThreshold) {
    return std::optional<SegmentResult>();
  }
  result.text = std::move(local.text);
  return result;
}

}  // namespace tolm::speech

/*
 * Drives one speaker's transcription. next hands out decoded segments from a batch and calls
 * fill_batch when the batch is used up. Once the source has ended, next calls finish. fill_batch
 * waits for one chunk, then drains what is already queued without waiting, runs every chunk
 * through the VAD and thins the segments with thin_batch, so a slow decode leaves no backlog. Each
 * decode is timed into the partial or final latency recorder. finish decodes the VAD's open
 * utterance and releases the source and parts.
 */
#include "speech/transcription_stream.h"

#include <chrono>

#include "base/stop_link.h"
#include "speech/decode_segment.h"

namespace tolm::speech {

void thin_batch(std::vector<SpeechSegment>& batch, Speaker speaker) {
  std::optional<std::size_t> last_partial, last_final;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    (batch[i].is_final ? last_final : last_partial) = i;
  }
  const bool keep_partial = last_partial && (!last_final || *last_partial > *last_final);
  std::vector<SpeechSegment> kept;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].is_final) {
      if (speaker == Speaker::Interviewer && i != *last_final) continue;
    } else if (!keep_partial || i != *last_partial) {
      continue;
    }
    kept.push_back(std::move(batch[i]));
  }
  batch = std::move(kept);
}

TranscriptionStream::TranscriptionStream(std::unique_ptr<ChunkSource> source, StreamParts parts,
                                         Speaker speaker)
    : source_(std::move(source)), parts_(std::move(parts)), speaker_(speaker), vad_(parts_.vad) {}

SizeHint TranscriptionStream::size_hint() const {
  if (ended_) return {0, 0};
  return {0, std::nullopt};
}

bool TranscriptionStream::fill_batch(std::stop_token stop, std::stop_token finish) {
  batch_.clear();
  batch_pos_ = 0;
  std::optional<AudioChunk> chunk;
  {
    // The wait uses one token built from both stop and finish, so a finish request also ends the
    // wait.
    rt::StopLink waiting(stop, finish);
    chunk = source_->next(waiting.token());
  }
  if (chunk) {
    if (auto seg = vad_segmenter(vad_, chunk->samples)) batch_.push_back(std::move(*seg));
    chunk.reset();
  } else if (stop.stop_requested()) {
    return false;
  } else if (!finish.stop_requested()) {
    source_ended_ = true;
    return true;
  }
  // Catch up on what piled up while the last decode ran, without waiting; when finishing, this
  // is the last audio the capture had delivered.
  while (true) {
    auto poll = source_->try_next();
    if (poll.state == ChunkSource::State::Ended) {
      source_ended_ = true;
      break;
    }
    // A Pending poll or an empty chunk ends the drain, which never blocks.
    if (poll.state == ChunkSource::State::Pending || !poll.chunk) break;
    if (auto seg = vad_segmenter(vad_, poll.chunk->samples)) batch_.push_back(std::move(*seg));
  }
  // When finishing, this batch is the last, and the following call of next goes to finish.
  if (finish.stop_requested()) source_ended_ = true;
  thin_batch(batch_, speaker_);
  return true;
}

std::optional<StreamItem> TranscriptionStream::next(std::stop_token stop,
                                                    std::stop_token finishing) {
  while (!ended_) {
    if (stop.stop_requested()) return std::nullopt;
    if (batch_pos_ < batch_.size()) {
      SpeechSegment seg = std::move(batch_[batch_pos_++]);
      // Interviewer partials are never decoded.
      if (!seg.is_final && speaker_ == Speaker::Interviewer) continue;
      const bool is_final = seg.is_final;
      const auto started = std::chrono::steady_clock::now();
      SegmentOutcome outcome = decode_segment(std::move(seg), parts_.ctx, parts_.jobs,
                                              *parts_.cloud, *parts_.prompt, speaker_, stop);
      // A stop during the decode drops its outcome without recording latency.
      if (stop.stop_requested()) return std::nullopt;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      (is_final ? parts_.final_latency : parts_.partial_latency)
          ->record(static_cast<std::uint64_t>(elapsed.count()));
      // The outcome holds either an error or an optional result: an error becomes an item, a
      // result is returned, and an empty result moves on to the next segment.
      if (!outcome) return StreamItem(std::unexpected(std::move(outcome.error())));
      if (*outcome) return StreamItem(std::move(**outcome));
      continue;
    }
    if (source_ended_) return finish(stop);
    if (!fill_batch(stop, finishing)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<StreamItem> TranscriptionStream::finish(std::stop_token stop) {
  batch_.clear();
  std::optional<SpeechSegment> last = vad_finish(vad_);
  std::optional<StreamItem> item;
  if (last) {
    SegmentOutcome outcome = decode_segment(std::move(*last), parts_.ctx, parts_.jobs,
                                            *parts_.cloud, *parts_.prompt, speaker_, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (!outcome)
      item = StreamItem(std::unexpected(std::move(outcome.error())));
    else if (*outcome)
      item = StreamItem(std::move(**outcome));
  }
  // ended_ is set before releasing, so size_hint reports 0 and next returns none from now on.
  ended_ = true;
  // Release everything the stream held: the capture stops when its source goes.
  source_.reset();
  // Resetting the VAD and parts drops the buffers and shared objects they hold.
  vad_ = VadState(parts_.vad);
  parts_ = StreamParts{};
  return item;
}

}  // namespace tolm::speech

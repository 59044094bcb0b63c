#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "speech/audio_chunk.h"
#include "speech/engine.h"
#include "speech/segment_result.h"
#include "speech/vad.h"

// One audio source's chunks to transcript results: segmenting, thinning after stalls,
// decoding one segment at a time, and recording decode latencies.
namespace tolm::speech {

using StreamItem = Result<SegmentResult>;

// Which segments of one batch are decoded. Partials: only the newest, and only when it is newer
// than every final. The interviewer's stream drops its partials when decoding and keeps only
// the newest final.
void thin_batch(std::vector<SpeechSegment>& batch, Speaker speaker);

class TranscriptionStream {
 public:
  TranscriptionStream(std::unique_ptr<ChunkSource> source, StreamParts parts, Speaker speaker);

  // The next result or error; none at the end of the stream, or when `stop` was requested
  // (the stream is then to be dropped). Once `finish` is requested the stream waits for no
  // more audio: it takes what the source already holds, decodes what is left and the open
  // utterance as a final segment, and ends.
  std::optional<StreamItem> next(std::stop_token stop = {}, std::stop_token finish = {});

  bool ended() const { return ended_; }
  // At least 0 items while running, exactly 0 once ended.
  SizeHint size_hint() const;

 private:
  bool fill_batch(std::stop_token stop, std::stop_token finish);
  std::optional<StreamItem> finish(std::stop_token stop);

  std::unique_ptr<ChunkSource> source_;
  StreamParts parts_;
  Speaker speaker_;
  VadState vad_;
  std::vector<SpeechSegment> batch_;
  std::size_t batch_pos_ = 0;
  bool source_ended_ = false;
  bool ended_ = false;
};

}  // namespace tolm::speech

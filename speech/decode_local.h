#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rt.h"
#include "speech/whisper_api.h"

// The on-device decode of one segment: the body of every local decode job.
namespace tolm::speech {

inline constexpr std::size_t kMinDecodeSamples = 17600;   // 1.1 s; shorter audio is zero-filled
inline constexpr std::size_t kBeamLimitSamples = 128000;  // finals up to 8 s use beam search
inline constexpr int kBeamSize = 2;
inline constexpr float kBeamPatience = 1.0f;
inline constexpr int kGreedyBestOf = 1;
inline constexpr float kNoSpeechThreshold = 0.6f;

struct LocalDecode {
  std::string text;        // trimmed, possibly empty
  float no_speech = 0.0f;  // highest no-speech probability of the segments
};
using LocalReply = Result<LocalDecode>;

// Half the processors, 1 to 6; 4 when the count is unknown (0).
int decode_threads(unsigned processors);

// The encoder's audio context for `samples` (after zero-fill), in float32 as whisper's own
// examples size it: 0 means the full 30 s context.
int decode_audio_ctx(std::size_t samples);

// The parameters of one decode of `filled` samples (`received` before the zero-fill). They point
// into `prompt`, which must outlive them.
whisper_full_params decode_params(const WhisperContext& ctx, const std::string& prompt,
                                  std::size_t received, std::size_t filled, bool is_final,
                                  unsigned processors);

// Runs one decode on the calling thread. The context's one decoding state is kept for the next.
LocalReply decode_once(const WhisperContext& ctx, std::string_view prompt,
                       std::vector<float>& samples, bool is_final, unsigned processors);

// Makes the context's decoding state and runs one short decode of silence as a final takes it
// (beam search, the least audio context, language detection where the model has it), stopped
// after its first token: the state, its buffers, the beam search's cache and the thread pool are
// then in place before a session's first line, which would otherwise wait while they are made.
// Nothing is reported; after a failure the first decode makes a fresh state.
void warm_up(const WhisperContext& ctx, unsigned processors);

// The job body: decodes and sets exactly one reply; a waiter that is gone drops it.
void decode_local(std::string prompt, std::vector<float> samples, WhisperContextHandle ctx,
                  rt::Promise<LocalReply> reply, bool is_final);

}  // namespace tolm::speech

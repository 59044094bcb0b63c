/*
 * Runs one on-device whisper decode of a segment and hands back its outcome. decode_local, the job
 * body, calls decode_once, which zero-fills short audio, takes the context's state lock, builds
 * parameters through decode_params and joins the text of the segments whisper returns.
 * decode_params sizes threads and audio context with decode_threads and decode_audio_ctx. Every
 * decode shares the context's one decoding state under that lock, and KeepState discards the state
 * whenever a decode does not finish cleanly. warm_up runs the same path on silence before the
 * first real decode.
 */
#include "speech/decode_local.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>

#include "base/text.h"

namespace tolm::speech {

int decode_threads(unsigned processors) {
  // Example: 16 processors give 8, clamped to 6; 1 gives 0, raised to 1; 8 gives 4.
  if (processors == 0) return 4;
  return static_cast<int>(std::clamp(processors / 2, 1u, 6u));
}

int decode_audio_ctx(std::size_t samples) {
  // Roughly samples / 320, the share of the 1500-frame, 30 s window this audio covers, plus a
  // 64-frame margin and a floor of 512. For example, 10 s (160000 samples) comes to about 564, and
  // the 1.1 s minimum and an 8 s final both end at 512. From about 28.7 s the value reaches 1500,
  // and 0 then asks for the full context.
  float x = static_cast<float>(samples) / 16000.0f / 30.0f * 1500.0f;
  // Truncation toward zero to a signed 32-bit value, saturating as a float cast must.
  std::int64_t t = x >= 2147483647.0f ? INT_MAX : static_cast<std::int64_t>(x);
  std::int64_t v = t + 64;
  if (v >= 1500) return 0;
  return static_cast<int>(std::max<std::int64_t>(v, 512));
}

namespace {

std::string decode_error_reason(int code) {
  switch (code) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}",
                         code);
  }
}

// A decode that failed (or threw out of whisper.cpp) may leave the state half-done: unless it
// is marked `ok`, the next decode starts from a fresh state.
struct KeepState {
  const WhisperContext& ctx;
  const std::unique_lock<std::mutex>& lock;
  bool ok = false;
  ~KeepState() {
    if (!ok) ctx.discard_state(lock);
  }
};

}  // namespace

whisper_full_params decode_params(const WhisperContext& ctx, const std::string& prompt,
                                  std::size_t received, std::size_t filled, bool is_final,
                                  unsigned processors) {
  // The test uses the length before zero-fill, and only finals qualify: partials always decode
  // greedily.
  const bool beam = is_final && received <= kBeamLimitSamples;
  whisper_full_params p =
      ctx.api().full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  if (beam) {
    p.beam_search.beam_size = kBeamSize;
    p.beam_search.patience = kBeamPatience;
  } else {
    p.greedy.best_of = kGreedyBestOf;
  }
  // initial_prompt points into the buffer of `prompt`, so the caller's string must live until the
  // decode ends; an empty prompt keeps the default.
  if (!prompt.empty()) p.initial_prompt = prompt.c_str();
  p.language = ctx.multilingual() ? "auto" : "en";
  p.n_threads = decode_threads(processors);
  p.audio_ctx = decode_audio_ctx(filled);
  // Each decode stands alone: no text carries over from the previous one, and temperature_inc 0
  // below allows no retry at a higher temperature.
  p.no_context = true;
  p.single_segment = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_nst = true;
  p.temperature_inc = 0.0f;
  p.no_speech_thold = kNoSpeechThreshold;
  return p;
}

LocalReply decode_once(const WhisperContext& ctx, std::string_view prompt,
                       std::vector<float>& samples, bool is_final, unsigned processors) {
  const WhisperApi& api = ctx.api();
  const std::size_t received = samples.size();
  // The caller's vector itself grows, so after this call it holds the zero-filled audio.
  if (samples.size() < kMinDecodeSamples) samples.resize(kMinDecodeSamples, 0.0f);

  // The lock is held through the whole decode, so decodes on one context never overlap on its
  // single state.
  auto lock = ctx.lock_state();
  whisper_state* state = ctx.state(lock);
  if (!state)
    return std::unexpected(AppError::stt("whisper state: Failed to create a new whisper context."));
  // The guard is made only once a state exists. It is declared after the lock, so it is destroyed
  // first and any discard happens while the lock is still held.
  KeepState keep{ctx, lock};

  // A NUL-terminated copy for initial_prompt that lives until this function returns.
  const std::string prompt_copy(prompt);
  const whisper_full_params p =
      decode_params(ctx, prompt_copy, received, samples.size(), is_final, processors);

  LocalReply reply;
  int code =
      api.full_with_state(ctx.get(), state, p, samples.data(), static_cast<int>(samples.size()));
  if (code != 0) {
    reply = std::unexpected(
        AppError::stt(fmt::format("whisper decode: {}", decode_error_reason(code))));
  } else {
    std::string gathered;
    float highest = 0.0f;
    bool ok = true;
    const int n = api.full_n_segments_from_state(state);
    for (int i = 0; i < n; ++i) {
      float prob = api.full_get_segment_no_speech_prob_from_state(state, i);
      const char* seg = api.full_get_segment_text_from_state(state, i);
      // A null text ends the loop with an error, and the state is then discarded.
      if (!seg) {
        reply = std::unexpected(
            AppError::stt("whisper segment text: Whisper returned a null pointer."));
        ok = false;
        break;
      }
      gathered += text::from_utf8_lossy(seg);
      if (prob > highest) highest = prob;  // a NaN never wins
    }
    if (ok) reply = LocalDecode{std::string(text::trim(gathered)), highest};
  }
  // Any error, whether a decode code or a null segment, leaves ok false.
  keep.ok = reply.has_value();
  return reply;
}

void warm_up(const WhisperContext& ctx, unsigned processors) {
  std::vector<float> silence(kMinDecodeSamples, 0.0f);
  const std::string no_prompt;
  whisper_full_params p =
      decode_params(ctx, no_prompt, silence.size(), silence.size(), true, processors);
  // Stops the decode after its first token. Its 17600 samples of silence are under the beam limit,
  // so as a final it takes the beam path.
  p.max_tokens = 1;
  auto lock = ctx.lock_state();
  whisper_state* state = ctx.state(lock);
  // Without a state there is nothing to warm, and the first decode tries again.
  if (!state) return;
  KeepState keep{ctx, lock};
  keep.ok = ctx.api().full_with_state(ctx.get(), state, p, silence.data(),
                                      static_cast<int>(silence.size())) == 0;
}

void decode_local(std::string prompt, std::vector<float> samples, WhisperContextHandle ctx,
                  rt::Promise<LocalReply> reply, bool is_final) {
  LocalReply outcome =
      decode_once(*ctx, prompt, samples, is_final, std::thread::hardware_concurrency());
  // Frees the audio now rather than when the job is destroyed after the reply.
  std::vector<float>().swap(samples);
  // Let go of the context before answering: the one who waits may be the last to hold the
  // library it was made with.
  ctx.reset();
  reply.set(std::move(outcome));
}

}  // namespace tolm::speech

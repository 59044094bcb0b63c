/*
 * Binds the WhisperApi interface to whisper.cpp and filters its log output. RealWhisperApi
 * forwards each call unchanged to the matching whisper.cpp function. real_whisper_api returns one
 * shared instance and makes sure the log callback is installed. The callback feeds each log piece
 * into a per-thread WhisperLogFilter, which joins continued pieces, keeps only warnings and
 * errors, and returns finished lines for the logger.
 */
#include "speech/whisper_api.h"

#include <mutex>

#include "base/log.h"

namespace tolm::speech {
namespace {

class RealWhisperApi final : public WhisperApi {
 public:
  whisper_context* init_from_file_with_params_no_state(
      const char* path, whisper_context_params params) const override {
    return whisper_init_from_file_with_params_no_state(path, params);
  }
  whisper_state* init_state(whisper_context* ctx) const override { return whisper_init_state(ctx); }
  whisper_full_params full_default_params(whisper_sampling_strategy strategy) const override {
    return whisper_full_default_params(strategy);
  }
  int full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params params,
                      const float* samples, int n_samples) const override {
    return whisper_full_with_state(ctx, state, params, samples, n_samples);
  }
  int full_n_segments_from_state(whisper_state* state) const override {
    return whisper_full_n_segments_from_state(state);
  }
  const char* full_get_segment_text_from_state(whisper_state* state, int i) const override {
    return whisper_full_get_segment_text_from_state(state, i);
  }
  float full_get_segment_no_speech_prob_from_state(whisper_state* state, int i) const override {
    return whisper_full_get_segment_no_speech_prob_from_state(state, i);
  }
  void free_state(whisper_state* state) const override { whisper_free_state(state); }
  void free(whisper_context* ctx) const override { whisper_free(ctx); }
  bool is_multilingual(whisper_context* ctx) const override {
    // The C function returns an int; any nonzero value means multilingual.
    return whisper_is_multilingual(ctx) != 0;
  }
};

void log_callback(ggml_log_level level, const char* text, void*) {
  // Pieces of one message come from one thread; messages of different threads stay apart.
  thread_local WhisperLogFilter filter;
  for (const auto& line : filter.feed(level, text ? std::string_view(text) : std::string_view())) {
    log::line(WhisperLogFilter::kPrefix, line);
  }
}

}  // namespace

std::vector<std::string> WhisperLogFilter::feed(ggml_log_level level, std::string_view text) {
  std::vector<std::string> out;
  // Only a level other than GGML_LOG_LEVEL_CONT starts a message and decides keep_; a continuation
  // inherits the previous decision.
  if (level != GGML_LOG_LEVEL_CONT) {
    // A new message ends an unterminated one.
    if (keep_ && !pending_.empty()) out.push_back(std::move(pending_));
    pending_.clear();
    keep_ = level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR;
  }
  if (!keep_) return out;
  for (char c : text) {
    // A line feed completes a line, empty lines are skipped, and carriage returns are stripped.
    // Example: WARN "bad\r\nx" then CONT "y\n" yield "bad" and then "xy".
    if (c == '\n') {
      if (!pending_.empty()) out.push_back(std::move(pending_));
      pending_.clear();
    } else if (c != '\r') {
      pending_.push_back(c);
    }
  }
  return out;
}

void install_whisper_log_filter() {
  static std::once_flag once;
  // call_once registers the callback exactly once, even when several threads make the first call
  // together.
  std::call_once(once, [] { whisper_log_set(log_callback, nullptr); });
}

const WhisperApi& real_whisper_api() {
  static const RealWhisperApi api;
  // Called on every access; only the first call installs anything.
  install_whisper_log_filter();
  return api;
}

}  // namespace tolm::speech

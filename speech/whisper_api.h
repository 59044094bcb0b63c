#pragma once

#include <whisper.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The seam over whisper.cpp: the calls the engine and the local decode make, behind an interface
// so tests can record parameters and script results without a model.
namespace tolm::speech {

class WhisperApi {
 public:
  virtual ~WhisperApi() = default;
  virtual whisper_context* init_from_file_with_params_no_state(
      const char* path, whisper_context_params params) const = 0;
  virtual whisper_state* init_state(whisper_context* ctx) const = 0;
  virtual whisper_full_params full_default_params(whisper_sampling_strategy strategy) const = 0;
  virtual int full_with_state(whisper_context* ctx, whisper_state* state,
                              whisper_full_params params, const float* samples,
                              int n_samples) const = 0;
  virtual int full_n_segments_from_state(whisper_state* state) const = 0;
  virtual const char* full_get_segment_text_from_state(whisper_state* state, int i) const = 0;
  virtual float full_get_segment_no_speech_prob_from_state(whisper_state* state, int i) const = 0;
  virtual void free_state(whisper_state* state) const = 0;
  virtual void free(whisper_context* ctx) const = 0;
  virtual bool is_multilingual(whisper_context* ctx) const = 0;
};

// whisper.cpp itself. The first call also routes its log output through `WhisperLogFilter`.
const WhisperApi& real_whisper_api();

// A loaded whisper context. The last holder frees it, with the decoding state it keeps.
class WhisperContext {
 public:
  WhisperContext(const WhisperApi& api, whisper_context* ctx)
      : api_(&api), ctx_(ctx), multilingual_(ctx != nullptr && api.is_multilingual(ctx)) {}
  ~WhisperContext() {
    if (state_) api_->free_state(state_);
    if (ctx_) api_->free(ctx_);
  }
  WhisperContext(const WhisperContext&) = delete;
  WhisperContext& operator=(const WhisperContext&) = delete;

  const WhisperApi& api() const { return *api_; }
  whisper_context* get() const { return ctx_; }
  // English-only models can only produce English and need no language detection.
  bool multilingual() const { return multilingual_; }

  // The decoding state, borrowed by one decode at a time (while it holds the lock); made on first
  // use and kept, since making one costs tens of milliseconds and about 190 MB of buffers for a
  // base-size model. whisper.cpp resets what a decode depends on at the start of each one. None
  // when whisper.cpp cannot make one.
  std::unique_lock<std::mutex> lock_state() const { return std::unique_lock(state_mu_); }
  whisper_state* state(const std::unique_lock<std::mutex>&) const {
    if (!state_) state_ = api_->init_state(ctx_);
    return state_;
  }
  // After a failed decode: the next one starts from a fresh state.
  void discard_state(const std::unique_lock<std::mutex>&) const {
    if (state_) api_->free_state(std::exchange(state_, nullptr));
  }

 private:
  const WhisperApi* api_;
  whisper_context* ctx_;
  bool multilingual_;
  mutable std::mutex state_mu_;
  mutable whisper_state* state_ = nullptr;
};

using WhisperContextHandle = std::shared_ptr<WhisperContext>;

// whisper.cpp and ggml log in pieces (a message may arrive in several calls, continued with
// GGML_LOG_LEVEL_CONT). This joins the pieces, keeps warnings and errors and drops the chatter
// of every load and decode, and hands out one prefixed line per diagnostic.
class WhisperLogFilter {
 public:
  static constexpr std::string_view kPrefix = "tavik whisper: ";

  // Returns the lines completed by this piece, without prefix or line feed.
  std::vector<std::string> feed(ggml_log_level level, std::string_view text);

 private:
  std::string pending_;
  bool keep_ = false;
};

// Installs the filter for whisper.cpp and ggml (idempotent). Lines go to standard error.
void install_whisper_log_filter();

}  // namespace tolm::speech

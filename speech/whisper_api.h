#pragma once

#include <whisper.h>

#include <memory>
#include <string>
#include <string_view>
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
};

// whisper.cpp itself. The first call also routes its log output through `WhisperLogFilter`.
const WhisperApi& real_whisper_api();

// A loaded whisper context. The last holder frees it.
class WhisperContext {
 public:
  WhisperContext(const WhisperApi& api, whisper_context* ctx) : api_(&api), ctx_(ctx) {}
  ~WhisperContext() {
    if (ctx_) api_->free(ctx_);
  }
  WhisperContext(const WhisperContext&) = delete;
  WhisperContext& operator=(const WhisperContext&) = delete;

  const WhisperApi& api() const { return *api_; }
  whisper_context* get() const { return ctx_; }

 private:
  const WhisperApi* api_;
  whisper_context* ctx_;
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

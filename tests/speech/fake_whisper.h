/*
 * Test doubles for the speech tests. FakeWhisperApi answers WhisperApi calls from scripted fields:
 * a load records its path and parameters and returns the address of a private int as the context,
 * and init_state likewise returns a tag while counting states. full_with_state records each call
 * and returns result, after which segment queries read segments. The live counters let tests check
 * that contexts and states are freed, and StderrCapture points file descriptor 2 at a temporary
 * file until text() or its destructor restores it.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/whisper_api.h"

namespace tolm::speech::test {

// A whisper.cpp stand-in: records what each decode was given and answers with scripted segments.
class FakeWhisperApi final : public WhisperApi {
 public:
  struct Segment {
    std::optional<std::string> text;  // none: whisper.cpp's null pointer
    float no_speech = 0.0f;
  };
  // One decode as the fake saw it; prompt and language are copied into strings, so the record
  // keeps no pointer from the caller.
  struct Call {
    whisper_full_params params;
    std::optional<std::string> initial_prompt;
    std::string language;
    std::vector<float> samples;
  };

  // Scripted answers.
  std::vector<Segment> segments;
  // Returned by every full_with_state; a nonzero value makes the decode fail.
  int result = 0;
  bool fail_state = false;
  bool fail_load = false;
  bool multilingual = true;
  // Runs inside full_with_state before it answers (to block, count or throw).
  std::function<void(const std::vector<float>&)> on_decode;

  whisper_context* init_from_file_with_params_no_state(
      const char* path, whisper_context_params params) const override {
    std::lock_guard lock(mu_);
    load_path = path;
    load_params = params;
    if (fail_load) return nullptr;
    ++live_contexts;
    return reinterpret_cast<whisper_context*>(&context_tag_);
  }
  whisper_state* init_state(whisper_context*) const override {
    if (fail_state) return nullptr;
    ++live_states;
    ++states_made;
    return reinterpret_cast<whisper_state*>(&state_tag_);
  }
  whisper_full_params full_default_params(whisper_sampling_strategy s) const override {
    return whisper_full_default_params(s);
  }
  int full_with_state(whisper_context*, whisper_state*, whisper_full_params p, const float* samples,
                      int n) const override {
    // The record is built and on_decode runs before the lock is taken, so a hook that blocks does
    // not hold up recorded() or a load.
    Call call{p, p.initial_prompt ? std::optional<std::string>(p.initial_prompt) : std::nullopt,
              p.language ? p.language : "", std::vector<float>(samples, samples + n)};
    if (on_decode) on_decode(call.samples);
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
    return result;
  }
  int full_n_segments_from_state(whisper_state*) const override {
    return static_cast<int>(segments.size());
  }
  const char* full_get_segment_text_from_state(whisper_state*, int i) const override {
    // at() throws for an index beyond the scripted segments.
    const auto& t = segments.at(static_cast<std::size_t>(i)).text;
    return t ? t->c_str() : nullptr;
  }
  float full_get_segment_no_speech_prob_from_state(whisper_state*, int i) const override {
    return segments.at(static_cast<std::size_t>(i)).no_speech;
  }
  void free_state(whisper_state*) const override { --live_states; }
  void free(whisper_context*) const override { --live_contexts; }
  bool is_multilingual(whisper_context*) const override { return multilingual; }

  // A copy taken under the lock, so tests can read it while the worker decodes.
  std::vector<Call> recorded() const {
    std::lock_guard lock(mu_);
    return calls;
  }

  // Atomic because the worker thread makes and frees states while the test reads the counts.
  mutable std::atomic<int> live_contexts{0};
  mutable std::atomic<int> live_states{0};
  mutable std::atomic<int> states_made{0};
  mutable std::string load_path;
  mutable whisper_context_params load_params{};
  mutable std::vector<Call> calls;

 private:
  mutable std::mutex mu_;
  mutable int context_tag_ = 0;
  mutable int state_tag_ = 0;
};

// Loads through the fake, so the load is recorded and counted as a live context.
inline WhisperContextHandle fake_context(const FakeWhisperApi& api) {
  return std::make_shared<WhisperContext>(
      api, api.init_from_file_with_params_no_state("fake", whisper_context_default_params()));
}

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    // Flushing first sends already buffered output to the real stream, and the old fd 2 is
    // duplicated so restore can put it back.
    std::fflush(stderr);
    char name[] = "/tmp/tolm-stderr-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    unlink(path_.c_str());
  }
  std::string text() {
    // Restoring first flushes all output into the file; a second call simply reads the file again.
    restore();
    std::string out;
    if (FILE* f = std::fopen(path_.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

 private:
  void restore() {
    // saved_ below zero marks a finished restore, so the restore runs only once.
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace tolm::speech::test

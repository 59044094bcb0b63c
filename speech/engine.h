#pragma once

#include <whisper.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "speech/decode_worker.h"
#include "speech/vad.h"
#include "speech/whisper_api.h"

// The loaded speech model and what both transcription streams of a session share through it.
namespace tolm::speech {

class CloudTranscriber;

// The last 100 decode times in milliseconds, oldest first.
class LatencyRing {
 public:
  static constexpr std::size_t kCapacity = 100;
  void record(std::uint64_t ms);
  std::vector<std::uint64_t> values() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::uint64_t> values_;
};

// The transcription prompt: never a NUL, never more than 500 characters.
struct PromptSlot {
  std::string copy() const {
    std::lock_guard lock(mu);
    return text;
  }
  mutable std::mutex mu;
  std::string text;
};

struct CloudSlot {
  std::shared_ptr<const CloudTranscriber> get() const {
    std::lock_guard lock(mu);
    return cloud;
  }
  mutable std::mutex mu;
  std::shared_ptr<const CloudTranscriber> cloud;
};

inline constexpr std::size_t kPromptMaxChars = 500;

// What one transcription stream takes from the engine.
struct StreamParts {
  JobSender jobs;
  WhisperContextHandle ctx;
  std::shared_ptr<CloudSlot> cloud;
  std::shared_ptr<PromptSlot> prompt;
  std::shared_ptr<LatencyRing> partial_latency;
  std::shared_ptr<LatencyRing> final_latency;
  VadConfig vad;
};

class SttEngine {
 public:
  SttEngine(JobSender jobs, WhisperContextHandle ctx);

  void set_initial_prompt(std::string_view text);
  // nullptr clears the slot; a request in flight keeps the transcriber it started with.
  void set_cloud(std::shared_ptr<const CloudTranscriber> cloud);
  std::string prompt_text() const { return prompt->copy(); }

  std::vector<std::uint64_t> partial_latencies() const { return partial_latency->values(); }
  std::vector<std::uint64_t> final_latencies() const { return final_latency->values(); }

  StreamParts parts() const;

  JobSender jobs;
  WhisperContextHandle ctx;
  std::shared_ptr<PromptSlot> prompt = std::make_shared<PromptSlot>();
  std::shared_ptr<CloudSlot> cloud = std::make_shared<CloudSlot>();
  std::shared_ptr<LatencyRing> partial_latency = std::make_shared<LatencyRing>();
  std::shared_ptr<LatencyRing> final_latency = std::make_shared<LatencyRing>();
  VadConfig vad;
};

// The context parameters of every load; flash attention only when TAVIK_FLASH_ATTN is set to
// valid UTF-8 (any value, empty included).
whisper_context_params engine_context_params();

// The prompt as stored: NULs removed, cut to 500 characters.
std::string clean_prompt(std::string_view text);

// Loads the model and starts the engine's decode worker. Blocking: run it on the blocking pool.
Result<std::shared_ptr<SttEngine>> load_engine_task(const std::filesystem::path& model_path,
                                                    const WhisperApi& api = real_whisper_api());

// The two halves of `load_engine_task`. The model: its file read into a whisper context.
Result<WhisperContextHandle> load_whisper_context(const std::filesystem::path& model_path,
                                                  const WhisperApi& api = real_whisper_api());
// The engine around it, with its worker, which first makes the decoding state and runs one short
// decode on it (`warm_up`) while this waits: a session's first line then costs what a later one
// does.
Result<std::shared_ptr<SttEngine>> start_engine(WhisperContextHandle ctx);

}  // namespace tolm::speech

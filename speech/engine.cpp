/*
 * Builds and runs the speech engine: loads a whisper model into a context, starts its decode
 * worker and warms the decoding state before returning. SttEngine holds the job sender, the
 * context and shared slots for the prompt, the cloud transcriber and two latency rings. parts()
 * hands each stream copies of these pointers, so a setter on the engine reaches every stream at
 * once. Each slot has its own mutex.
 */
#include "speech/engine.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "speech/cloud_stt.h"
#include "speech/decode_local.h"

namespace tolm::speech {

void LatencyRing::record(std::uint64_t ms) {
  std::lock_guard lock(mu_);
  // At 100 values, the 101st record drops the oldest.
  if (values_.size() >= kCapacity) values_.pop_front();
  values_.push_back(ms);
}

std::vector<std::uint64_t> LatencyRing::values() const {
  std::lock_guard lock(mu_);
  return {values_.begin(), values_.end()};
}

SttEngine::SttEngine(JobSender jobs_in, WhisperContextHandle ctx_in)
    : jobs(std::move(jobs_in)), ctx(std::move(ctx_in)) {}

std::string clean_prompt(std::string_view text) {
  std::string out;
  std::size_t pos = 0, copied = 0;
  // Counts characters, not bytes, and a skipped NUL is not counted. Example: "a", NUL, "b" gives
  // "ab".
  while (pos < text.size() && copied < kPromptMaxChars) {
    char32_t c = text::next_char(text, pos);
    if (c == 0) continue;
    text::append_utf8(out, c);
    ++copied;
  }
  return out;
}

void SttEngine::set_initial_prompt(std::string_view text) {
  // Cleaned before the lock is taken, so the lock covers only the assignment.
  std::string cleaned = clean_prompt(text);
  std::lock_guard lock(prompt->mu);
  prompt->text = std::move(cleaned);
}

void SttEngine::set_cloud(std::shared_ptr<const CloudTranscriber> transcriber) {
  std::shared_ptr<const CloudTranscriber> previous;
  {
    std::lock_guard lock(cloud->mu);
    previous = std::exchange(cloud->cloud, std::move(transcriber));
  }
  // `previous` is released outside the lock.
}

StreamParts SttEngine::parts() const {
  // Copying jobs adds a sender, so the worker's channel stays open while any stream's parts live.
  return {jobs, ctx, cloud, prompt, partial_latency, final_latency, vad};
}

whisper_context_params engine_context_params() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = true;
  const char* flash = std::getenv("TAVIK_FLASH_ATTN");
  p.flash_attn = flash != nullptr && text::is_valid_utf8(flash);
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = whisper_aheads{0, nullptr};
  p.dtw_mem_size = 134217728;
  return p;
}

Result<WhisperContextHandle> load_whisper_context(const std::filesystem::path& model_path,
                                                  const WhisperApi& api) {
  const std::string& raw = model_path.native();
  if (!text::is_valid_utf8(raw)) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("non-UTF-8 model path: {}", text::from_utf8_lossy(raw))));
  }
  whisper_context_params params = engine_context_params();

  auto load_error = [&](std::string_view reason) {
    return AppError::stt(fmt::format("load whisper model '{}': {}", raw, reason));
  };
  // Checked before c_str is passed on, since the loader would see the path end at the first NUL.
  if (auto nul = raw.find('\0'); nul != std::string::npos) {
    return std::unexpected(load_error(
        fmt::format("A null byte was detected in a user-provided string. Index: {}", nul)));
  }
  // No state is made here; warm_up or the first decode makes it.
  whisper_context* raw_ctx = api.init_from_file_with_params_no_state(raw.c_str(), params);
  if (!raw_ctx) return std::unexpected(load_error("Failed to create a new whisper context."));
  return std::make_shared<WhisperContext>(api, raw_ctx);
}

Result<std::shared_ptr<SttEngine>> start_engine(WhisperContextHandle ctx) {
  auto [sender, receiver] = job_channel();
  auto engine = std::make_shared<SttEngine>(std::move(sender), std::move(ctx));
  // On failure the receiver has gone with the lambda, so the engine is discarded.
  if (auto started = start_decode_worker(std::move(receiver)); !started) {
    return std::unexpected(AppError::stt(started.error().display()));
  }
  // On the worker, whose priority the state's thread pool takes on; awaited, so that no decode
  // is left running behind the load.
  rt::Promise<void> done;
  auto warmed = done.job();
  // Sent as a final so that it runs ahead of any partial; the job holds its own copy of the
  // context.
  engine->jobs.send({[ctx = engine->ctx, done = std::move(done)]() mutable {
                       warm_up(*ctx, std::thread::hardware_concurrency());
                       ctx.reset();  // before the load goes on: the engine's holders are its own
                       done.set();
                     },
                     kFinalJob});
  // Abandoned when the worker ended it: the first decode makes the state then. No stop: the load
  // runs on the blocking pool, and a task that stops waiting for it leaves it to finish.
  (void)rt::await(warmed, {});
  return engine;
}

Result<std::shared_ptr<SttEngine>> load_engine_task(const std::filesystem::path& model_path,
                                                    const WhisperApi& api) {
  // A load error returns here, before any worker exists.
  auto ctx = TRY(load_whisper_context(model_path, api));
  return start_engine(std::move(ctx));
}

}  // namespace tolm::speech

/*
 * Starts and stops a listening session. session_start checks the model file, gets an engine from
 * the cache, and sets its prompt and cloud routing. It then starts both captures on the blocking
 * pool, opens a store session, and spawns one transcript task per working source into the session
 * slot. The slot lock is held through the whole start and through teardown's flush, so a start and
 * a stop never interleave. Teardown finishes the tasks within a limit, then closes the store
 * session.
 */
#include "session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/rt.h"
#include "llm/keystore.h"
#include "llm/providers.h"
#include "session/stt_prompt.h"
#include "session/transcript_task.h"
#include "speech/cloud_stt.h"
#include "speech/transcription_stream.h"
#include "store/session_store.h"

namespace tolm::session {

namespace {

// A regular file after following links; an empty text, a folder or an unreadable path is not.
bool names_a_file(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec) && !ec;
}

// The cloud transcriber for finished segments, or none (with the notice to send, if any).
struct Routing {
  std::shared_ptr<const speech::CloudTranscriber> cloud;
  std::optional<std::string> notice;
};

// An absent mode counts as "local", which means no cloud and no notice. With a key, the first key
// is used, and a non-empty parts.cloud_base_url overrides the preset's address. Without a key,
// "cloud" falls back to local with a notice, and any other mode falls back without one.
Routing choose_routing(const std::optional<std::string>& stt_mode, const StartParts& parts) {
  const std::string mode = stt_mode.value_or("local");
  if (mode == "local") return {};
  auto preset = llm::transcription_preset();
  if (!preset) return {nullptr, "cloud transcription unavailable: no provider transcribes"};
  // A failed or timed-out read counts as no key.
  auto keys = llm::read_credential_with_timeout(preset->id);
  if (keys && !keys->empty()) {
    const std::string& base =
        parts.cloud_base_url.empty() ? preset->base_url : parts.cloud_base_url;
    return {std::make_shared<const speech::CloudTranscriber>(
                keys->front(), preset->traits.transcription_model,
                speech::cloud_transcription_url(base), parts.cloud_limit),
            std::nullopt};
  }
  if (mode == "cloud")
    return {nullptr, fmt::format("cloud transcription needs a {} API key (Settings → keys) — "
                                 "using local whisper",
                                 preset->name)};
  return {};
}

// Nothing on a stop too; the caller sees the stop.
std::optional<std::int64_t> open_store_session(store::Recording& state, std::stop_token stop) {
  // Without a store, the session runs unrecorded.
  if (!state.store) return std::nullopt;
  auto awaited = rt::await(state.store->start_session(), stop);
  if (!awaited) return std::nullopt;
  auto& id = *awaited;
  if (!id) {
    // A failed start is only logged, and listening goes on without a store session.
    log::line("tavik: ", fmt::format("session not recorded: {}", id.error()));
    return std::nullopt;
  }
  return *id;
}

// One source's pipeline, from its chunks to its running transcript task.
rt::TaskHandle start_pipeline(ListeningState& listening,
                              const std::shared_ptr<store::Recording>& recording, EventSink& events,
                              const speech::SttEngine& engine, speech::Speaker speaker,
                              speech::ChunkStream chunks,
                              std::optional<std::int64_t> store_session_id) {
  auto owned = std::make_unique<speech::ChunkStream>(std::move(chunks));
  auto gate = std::make_shared<EventGate>(events);
  std::unique_ptr<speech::ChunkSource> source;
  // The interviewer's source reports speech activity, while the candidate's source reads the live
  // microphone flags shared with ListeningState. The activity source and the task receive the same
  // EventGate.
  if (speaker == speech::Speaker::Interviewer)
    source = std::make_unique<ActivitySource>(std::move(owned), *gate);
  else
    source =
        std::make_unique<MicGateSource>(std::move(owned), listening.mic_open, listening.ptt_held);
  auto stream =
      std::make_unique<speech::TranscriptionStream>(std::move(source), engine.parts(), speaker);
  return spawn_transcript_task(TranscriptTask{&events, gate, pull_from(std::move(stream)),
                                              recording->store, store_session_id, speaker,
                                              recording});
}

}  // namespace

Result<void> session_start(ListeningState& listening,
                           const std::shared_ptr<assist::AnswerState>& answers, EventSink& events,
                           const std::string& model_path,
                           const std::optional<std::string>& stt_mode, std::stop_token stop,
                           const StartParts& parts) {
  // The lock is held until this function returns, so a concurrent start waits and then sees the
  // slot filled.
  auto slot = listening.session.lock(stop);
  if (!slot) return fail("session start cancelled");
  if (!(*slot)->empty()) return fail("already listening");

  if (!names_a_file(model_path)) {
    return fail(fmt::format(
        "whisper model not found at '{}' — use Settings → Setup to download one (the accurate "
        "large-v3-turbo model is recommended), or paste the path to a GGML model you already "
        "have",
        model_path));
  }

  // The engine comes from the cache when its path matches, so a preload makes this step cheap.
  auto engine = TRY(load_whisper_engine(listening, model_path, stop, parts.load));

  // The initial prompt is built from the context documents under the context's own lock.
  answers->context.with(
      [&](const auto& docs) { engine->set_initial_prompt(build_stt_prompt(docs)); });

  Routing routing = choose_routing(stt_mode, parts);
  engine->set_cloud(routing.cloud);
  if (routing.notice) emit_error_event(events, {"stt", *routing.notice, true});

  // The job keeps its own copy of the starter: a stop leaves it starting after we returned, and
  // what it started then stops as its streams are dropped.
  std::vector<CaptureEntry> captures;
  try {
    // The starter is copied into the job, and an exception thrown there becomes a start failure.
    auto started =
        rt::await_blocking([capture = parts.capture] { return capture_pair_task(capture); }, stop);
    if (!started) return fail("session start cancelled");
    captures = std::move(*started);
  } catch (const std::exception& e) {
    return fail(std::string("audio capture start failed: ") + e.what());
  }

  const std::optional<std::int64_t> store_session_id = open_store_session(*answers, stop);
  // A stop during the store call ends the start here, before the shared answer state is reset.
  if (stop.stop_requested()) return fail("session start cancelled");
  **answers->store_session_id.lock() = store_session_id;
  (*answers->recent.lock())->clear();
  (*answers->digest.lock())->clear();

  std::vector<std::string> source_errors;
  // Each failed source becomes a "Speaker: error" text, and each working one gets its own
  // pipeline.
  for (auto& entry : captures) {
    if (!entry.result) {
      source_errors.push_back(fmt::format("{}: {}", speech::speaker_name(entry.speaker),
                                          entry.result.error().display()));
      continue;
    }
    (*slot)->push_back(start_pipeline(listening, answers, events, *engine, entry.speaker,
                                      std::move(*entry.result), store_session_id));
  }

  if ((*slot)->empty()) {
    // Nothing will ever end the session opened above: close it now rather than leave it open.
    if (store_session_id) {
      auto current = answers->store_session_id.lock();
      // The session is ended only if the shared id is still the one opened here.
      if (**current == store_session_id) {
        **current = std::nullopt;
        (void)rt::await(answers->store->end_session(*store_session_id), stop);
      }
    }
    std::string joined;
    // For example, two failures join as "Candidate: x; Interviewer: y".
    for (const auto& e : source_errors) joined += (joined.empty() ? "" : "; ") + e;
    return fail(fmt::format("could not start audio capture — {}", joined));
  }
  // With at least one source running, the start succeeds and each failed source is sent as an
  // error event.
  for (const auto& e : source_errors) emit_error_event(events, {"audio", e, true});
  return {};
}

// Every task is asked to finish first, then each is waited on in turn against one shared deadline,
// so the limit bounds the whole flush. A task still running at its turn is aborted, and a stop
// aborts all of them through the callback while this function runs.
void finish_transcript_tasks(std::vector<rt::TaskHandle>& handles, std::stop_token stop,
                             std::chrono::milliseconds limit) {
  if (handles.empty()) return;
  std::stop_callback abort_all(stop, [&handles] {
    for (auto& handle : handles) handle.abort();
  });
  for (auto& handle : handles) handle.finish();
  const auto deadline = rt::Clock::now() + limit;
  bool dropped = false;
  for (auto& handle : handles) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now());
    // Left time is clamped to 0, so tasks waited on after the deadline get an immediate check.
    if (handle.wait_for(std::max(left, std::chrono::milliseconds(0)))) continue;
    handle.abort();
    dropped = true;
  }
  if (dropped)
    log::line("tavik: ", fmt::format("stop: the last words were not transcribed within {} ms "
                                     "and are dropped",
                                     limit.count()));
}

void session_teardown(ListeningState& listening, store::Recording& recording, std::stop_token stop,
                      std::chrono::milliseconds flush_limit) {
  // The slot stays locked through the flush: a start meanwhile would open the store session
  // that the steps below close.
  if (auto slot = listening.session.lock(stop)) {
    // Emptying the slot lets a later start see it free. If the lock fails on a stop, the tasks
    // stay in the slot, but the store session is still ended.
    std::vector<rt::TaskHandle> handles = std::exchange(**slot, {});
    finish_transcript_tasks(handles, stop, flush_limit);
  }
  end_store_session(recording, stop);
}

void end_store_session(store::Recording& recording, std::stop_token stop) {
  if (auto id = recording.store_session_id.lock(stop)) {
    // Taking the id under the lock lets only one caller end a given session.
    std::optional<std::int64_t> taken = std::exchange(**id, std::nullopt);
    if (recording.store && taken) (void)rt::await(recording.store->end_session(*taken), stop);
  }
}

// Polls try_lock every 5 ms and never blocks on the lock; at the deadline nothing is ended. The
// same deadline bounds the wait for end_session.
void end_store_session_within(store::Recording& recording, std::chrono::milliseconds limit) {
  const auto deadline = rt::Clock::now() + limit;
  auto taken_id = [&] {
    while (true) {
      if (auto id = recording.store_session_id.try_lock()) return id;
      if (rt::Clock::now() >= deadline) return decltype(recording.store_session_id.try_lock())();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto id = taken_id();
  if (!id) return;
  std::optional<std::int64_t> taken = std::exchange(**id, std::nullopt);
  if (!recording.store || !taken) return;
  auto ended = recording.store->end_session(*taken);
  (void)rt::await_for(ended, std::max(deadline - rt::Clock::now(), rt::Clock::duration::zero()));
}

// Each clear is skipped when its lock is cancelled by the stop.
void session_end(ListeningState& listening, assist::AnswerState& answers, std::stop_token stop) {
  session_teardown(listening, answers, stop);
  if (auto recent = answers.recent.lock(stop)) (*recent)->clear();
  if (auto digest = answers.digest.lock(stop)) (*digest)->clear();
  if (auto cache = answers.answer_cache.lock(stop)) (*cache)->clear();
}

Result<void> whisper_preload(ListeningState& state, const std::string& model_path,
                             std::stop_token stop, const EngineLoader& load) {
  // A path that names no file is a success without a load; only a failed load is an error.
  if (!names_a_file(model_path)) return {};
  TRY(load_whisper_engine(state, model_path, stop, load));
  return {};
}

}  // namespace tolm::session

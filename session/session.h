#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "assist/answer_state.h"
#include "base/event_sink.h"
#include "session/adaptors.h"
#include "session/engine_cache.h"
#include "session/listening_state.h"
#include "speech/cloud_stt.h"

// Listening: the start with its checks and pipelines, the stop and end, and the model preload.
namespace tolm::session {

// The parts a start reaches the outside world through; tests swap the capture or the loader,
// or point cloud transcription at a server of their own.
struct StartParts {
  CaptureStart capture = real_capture_start();
  EngineLoader load = real_engine_loader();
  std::string cloud_base_url;  // empty: the provider's own address
  std::chrono::milliseconds cloud_limit = speech::kCloudRequestLimit;
};

// Turns listening on: model check, engine, prompt, transcription routing, both captures, a store
// session, a fresh conversation memory and one transcript task per started source. The error is
// the text the page shows.
Result<void> session_start(ListeningState& listening,
                           const std::shared_ptr<assist::AnswerState>& answers, EventSink& events,
                           const std::string& model_path,
                           const std::optional<std::string>& stt_mode, std::stop_token stop = {},
                           const StartParts& parts = {});

// How long a stop waits, for all sources together, for the last words to be decoded and stored.
inline constexpr std::chrono::milliseconds kStopFlushLimit{5000};

// Winds the transcript tasks down: each takes what its capture already delivered, decodes the
// open utterance as a final line and sends and stores it. Past the limit, or when `stop` is
// requested, the rest is aborted (one log line) and sends nothing more.
void finish_transcript_tasks(std::vector<rt::TaskHandle>& handles, std::stop_token stop = {},
                             std::chrono::milliseconds limit = kStopFlushLimit);

// Ends the store session being recorded, if any: none is current afterwards, so nothing more
// is stored under it.
void end_store_session(store::Recording& recording, std::stop_token stop = {});

// The same at the program's end, waiting at most `limit` in all (for the id, then the store),
// on whatever thread ends the program: nothing is started that could outlive it.
void end_store_session_within(store::Recording& recording, std::chrono::milliseconds limit);
// How long the program's end waits to close the session being recorded.
inline constexpr std::chrono::milliseconds kQuitSessionEndLimit{1000};

// Finishes the transcript tasks, then ends the store session.
void session_teardown(ListeningState& listening, store::Recording& recording,
                      std::stop_token stop = {},
                      std::chrono::milliseconds flush_limit = kStopFlushLimit);
// The teardown, then the recent exchanges, the digest notes and the answer cache emptied.
void session_end(ListeningState& listening, assist::AnswerState& answers,
                 std::stop_token stop = {});

// Loads the model into the engine cache; a path that names no file is not an error.
Result<void> whisper_preload(ListeningState& state, const std::string& model_path,
                             std::stop_token stop = {},
                             const EngineLoader& load = real_engine_loader());

}  // namespace tolm::session

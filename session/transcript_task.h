#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/event_sink.h"
#include "base/json.h"
#include "base/rt.h"
#include "speech/segment_result.h"
#include "speech/transcription_stream.h"
#include "store/recording.h"
#include "store/session_store.h"

// The task that carries one source's transcription results to the windows and the store.
namespace tolm::session {

// A line heard, partial or final (`transcript_json`), and a failure of the listening side
// (`ErrorNotice`), to every window.
inline constexpr EventSpec kTranscript{"transcript", Payload::Record, Reach::All};
inline constexpr EventSpec kError{"error", Payload::Record, Reach::All};

// The payload of an "error" event.
struct ErrorNotice {
  std::string code;  // "stt" or "audio"
  std::string message;
  bool recoverable = true;
};
json::Json to_json(const ErrorNotice& notice);
// To every window; a failure to send is ignored.
void emit_error_event(EventSink& events, const ErrorNotice& notice);

// The payload of a "transcript" event: channel, text, kind, ts_ms, end_ms.
json::Json transcript_json(const speech::SegmentResult& result);

// The events of one source's pipeline. Closing waits for an event being sent and lets none
// through afterwards, so an aborted pipeline says nothing more once its abort has returned.
class EventGate final : public EventSink {
 public:
  explicit EventGate(EventSink& inner) : inner_(&inner) {}
  void emit(std::string_view event, const json::Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json::Json& payload) override;
  // `send_event` through the gate that tells whether the event went out (false once closed); its
  // reach is checked against the declaration as `send_event`'s is.
  bool try_send(EventOf<Reach::All> event, const json::Json& payload);
  void close();

 private:
  std::mutex mu_;
  EventSink* inner_;
  bool open_ = true;
};

// The next result of one source; none at its end or once `stop` is requested. After `finish`
// it takes no more audio: what is left is decoded and it ends. Owns the whole pipeline behind
// it: dropping it stops the capture.
using ResultPull = std::move_only_function<std::optional<speech::StreamItem>(
    std::stop_token stop, std::stop_token finish)>;
ResultPull pull_from(std::unique_ptr<speech::TranscriptionStream> stream);

struct TranscriptTask {
  EventSink* events = nullptr;  // outlives the task (the application's sink)
  // What the task's events go through, shared with the rest of its pipeline (speech activity);
  // none: one of its own over `events`.
  std::shared_ptr<EventGate> gate;
  ResultPull stream;
  std::shared_ptr<store::SessionStore> store;
  std::optional<std::int64_t> store_session_id;  // the one the starting session opened
  speech::Speaker speaker = speech::Speaker::Interviewer;
  // Where the current session id lives: a line is stored only while the id it was started with
  // is still the current one (a deleted or wiped session stores nothing more).
  std::shared_ptr<store::Recording> recording;
};

// Runs until the stream ends (an "audio" notice), `finish` is requested and the stream has
// given its last results (nothing more sent), or `stop` is requested (nothing sent from the
// moment of the request). Every result becomes a "transcript" event; a final one is then
// stored, and a store call already made completes even when a stop comes meanwhile. A stop
// never parts a final line's event from its store call.
void run_transcript_task(TranscriptTask task, std::stop_token stop, std::stop_token finish = {});
// `TaskHandle::finish` winds the task down as above.
rt::TaskHandle spawn_transcript_task(TranscriptTask task);

}  // namespace tolm::session

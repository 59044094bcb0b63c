/*
 * Carries one source's transcription results outward. `run_transcript_task` pulls items from the
 * `ResultPull`, sends partial lines as "transcript" events and failures as "error" notices, and
 * also stores final lines. Every event goes through an `EventGate`, which a stop callback closes.
 * A final line is sent and stored under the recording's session-id lock.
 */
#include "session/transcript_task.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"

namespace tolm::session {

json::Json to_json(const ErrorNotice& notice) {
  json::Json out = json::Json::object();
  out["code"] = notice.code;
  out["message"] = notice.message;
  out["recoverable"] = notice.recoverable;
  return out;
}

void emit_error_event(EventSink& events, const ErrorNotice& notice) {
  send_event(events, kError, to_json(notice));
}

json::Json transcript_json(const speech::SegmentResult& result) {
  json::Json out = json::Json::object();
  out["channel"] = result.speaker == speech::Speaker::Candidate ? "candidate" : "interviewer";
  out["text"] = result.text;
  out["kind"] = result.is_final ? "final" : "partial";
  out["ts_ms"] = result.start_ms;
  out["end_ms"] = result.end_ms;
  return out;
}

// Each forwarding method holds `mu_` for the whole call. So `close` waits for an event already
// being sent, and none gets through afterwards.
void EventGate::emit(std::string_view event, const json::Json& payload) {
  std::lock_guard lock(mu_);
  if (open_) inner_->emit(event, payload);
}

bool EventGate::try_send(EventOf<Reach::All> event, const json::Json& payload) {
  std::lock_guard lock(mu_);
  if (open_) send_event(*inner_, event, payload);
  return open_;
}

void EventGate::emit_to(std::string_view label, std::string_view event, const json::Json& payload) {
  std::lock_guard lock(mu_);
  if (open_) inner_->emit_to(label, event, payload);
}

void EventGate::close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

ResultPull pull_from(std::unique_ptr<speech::TranscriptionStream> stream) {
  return [s = std::move(stream)](std::stop_token stop, std::stop_token finish) {
    return s->next(std::move(stop), std::move(finish));
  };
}

namespace {

store::Speaker store_speaker(speech::Speaker s) {
  return s == speech::Speaker::Candidate ? store::Speaker::Candidate : store::Speaker::Interviewer;
}

// The session-id lock is taken before the line is sent and held until it is stored: a teardown
// that ends the session after a cut-off flush cannot come between the two.
void send_final_line(TranscriptTask& task, EventGate& gate, const speech::SegmentResult& result,
                     std::stop_token stop) {
  if (!task.store || !task.store_session_id || !task.recording) {
    send_event(gate, kTranscript, transcript_json(result));
    return;
  }
  // Waiting for the lock honours `stop`. An empty result means the wait was aborted, and the line
  // is then neither sent nor stored.
  auto current = task.recording->store_session_id.lock(stop);
  if (!current) return;  // aborted while waiting: nothing more is sent
  if (!gate.try_send(kTranscript, transcript_json(result))) return;
  // A session that was ended or replaced after the task started still gets the event, but no
  // stored line.
  if (**current != task.store_session_id) return;
  store::TranscriptEvent line{store_speaker(result.speaker), result.text,
                              store::TranscriptKind::Final, result.start_ms, result.end_ms};
  auto stored = rt::await(task.store->insert_transcript(*task.store_session_id, line), stop);
  // An empty `stored` means `stop` cut the await off. Only an insert that completed with a failure
  // is logged.
  if (stored && !*stored)
    log::line("tavik: ", fmt::format("transcript line not stored: {}", stored->error()));
}

}  // namespace

void run_transcript_task(TranscriptTask task, std::stop_token stop, std::stop_token finish) {
  const auto gate = task.gate ? task.gate : std::make_shared<EventGate>(*task.events);
  // Runs in the aborting thread: once the abort returns, nothing more is sent.
  std::stop_callback close_on_abort(stop, [gate] { gate->close(); });
  while (true) {
    auto item = task.stream(stop, finish);
    if (stop.stop_requested()) return;  // a result of an aborted task is neither sent nor stored
    if (!item) {
      // A stream that ends after `finish` is the normal wind-down. Ending without it means the
      // capture stopped on its own, which gives the recoverable "audio" notice.
      if (finish.stop_requested()) return;
      emit_error_event(*gate, {"audio",
                               fmt::format("{} capture ended — audio device disconnected?",
                                           speech::speaker_name(task.speaker)),
                               true});
      return;
    }
    if (!*item) {
      emit_error_event(*gate, {"stt", item->error().display(), true});
      continue;
    }
    const speech::SegmentResult& result = **item;
    if (result.is_final)
      send_final_line(task, *gate, result, stop);
    else
      send_event(*gate, kTranscript, transcript_json(result));
  }
}

rt::TaskHandle spawn_transcript_task(TranscriptTask task) {
  return rt::spawn_finishable(
      [task = std::move(task)](std::stop_token stop, std::stop_token finish) mutable {
        run_transcript_task(std::move(task), stop, finish);
      });
}

}  // namespace tolm::session

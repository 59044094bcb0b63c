#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rt.h"
#include "store/export.h"
#include "store/records.h"
#include "store/transcript_event.h"

namespace tolm::store {

// A store operation under way: its value or the store's error, which a task waits for with
// `rt::await` and its stop token.
template <class T>
using Job = rt::Job<Result<T>>;

// The stored history: sessions, their transcript lines and the answers given. Shared by many
// tasks; every operation may be called from any thread, concurrently with the others. Failures
// are plain-message errors whose text begins "store: ".
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  virtual Job<std::int64_t> start_session() = 0;
  virtual Job<void> end_session(std::int64_t id) = 0;
  virtual Job<void> insert_transcript(std::int64_t session_id, const TranscriptEvent& line) = 0;
  virtual Job<void> insert_answer(std::optional<std::int64_t> session_id, std::string_view question,
                                  std::string_view answer, std::string_view provider,
                                  std::string_view model) = 0;
  // Newest first.
  virtual Job<std::vector<AnswerRow>> recent_answers(std::uint32_t limit) = 0;
  // Oldest first.
  virtual Job<std::vector<AnswerRow>> answers_for_session(std::int64_t id) = 0;
  // Newest first.
  virtual Job<std::vector<SessionSummary>> list_sessions(std::uint32_t limit) = 0;
  virtual Job<void> delete_answer(std::int64_t id) = 0;
  // Removes the session's lines, answers and row, then compacts the file.
  virtual Job<void> delete_session(std::int64_t id) = 0;
  virtual Job<ExportData> export_all() = 0;
  // Hands the whole history to `out` in document order, from `begin` with the export time to the
  // last answer; the caller finishes the document. The operation holds `out` until it ends, also
  // when its waiter stopped.
  virtual Job<void> export_to(std::shared_ptr<ExportWriter> out) = 0;
  // Removes every row (ids keep counting up), then compacts the file. `recording`, the session
  // being recorded, begins anew under its id, now, so a listening session goes on being stored.
  virtual Job<void> wipe_all(std::optional<std::int64_t> recording = std::nullopt) = 0;
};

}  // namespace tolm::store

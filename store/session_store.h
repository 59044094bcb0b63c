#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/export.h"
#include "store/pending.h"
#include "store/records.h"
#include "store/transcript_event.h"

namespace tolm::store {

// The stored history: sessions, their transcript lines and the answers given. Shared by many
// tasks; every operation may be called from any thread, concurrently with the others. Failures
// are plain-message errors whose text begins "store: ".
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  virtual Pending<std::int64_t> start_session() = 0;
  virtual Pending<void> end_session(std::int64_t id) = 0;
  virtual Pending<void> insert_transcript(std::int64_t session_id, const TranscriptEvent& line) = 0;
  virtual Pending<void> insert_answer(std::optional<std::int64_t> session_id,
                                      std::string_view question, std::string_view answer,
                                      std::string_view provider, std::string_view model) = 0;
  // Newest first.
  virtual Pending<std::vector<AnswerRow>> recent_answers(std::uint32_t limit) = 0;
  // Oldest first.
  virtual Pending<std::vector<AnswerRow>> answers_for_session(std::int64_t id) = 0;
  // Newest first.
  virtual Pending<std::vector<SessionSummary>> list_sessions(std::uint32_t limit) = 0;
  virtual Pending<void> delete_answer(std::int64_t id) = 0;
  // Removes the session's lines, answers and row, then compacts the file.
  virtual Pending<void> delete_session(std::int64_t id) = 0;
  virtual Pending<ExportData> export_all() = 0;
  // Hands the whole history to `out` in document order, from `begin` with the export time to the
  // last answer; the caller finishes the document. `out` must live until the result is in. The
  // default writes what `export_all` returns; the SQLite store streams it from the database.
  virtual Pending<void> export_to(ExportWriter& out);
  // Removes every row (ids keep counting up), then compacts the file.
  virtual Pending<void> wipe_all() = 0;
};

}  // namespace tolm::store

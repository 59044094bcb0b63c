#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/locks.h"
#include "store/pool.h"
#include "store/session_store.h"

namespace tolm::store {

// The SQLite session store. Copies share the one pool.
class SqliteStore final : public SessionStore {
 public:
  explicit SqliteStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Job<std::int64_t> start_session() override;
  Job<void> end_session(std::int64_t id) override;
  Job<void> insert_transcript(std::int64_t session_id, const TranscriptEvent& line) override;
  Job<void> insert_answer(std::optional<std::int64_t> session_id, std::string_view question,
                          std::string_view answer, std::string_view provider,
                          std::string_view model) override;
  Job<std::vector<AnswerRow>> recent_answers(std::uint32_t limit) override;
  Job<std::vector<AnswerRow>> answers_for_session(std::int64_t id) override;
  Job<std::vector<SessionSummary>> list_sessions(std::uint32_t limit) override;
  Job<void> delete_answer(std::int64_t id) override;
  Job<void> delete_session(std::int64_t id) override;
  Job<ExportData> export_all() override;
  Job<void> export_to(std::shared_ptr<ExportWriter> out) override;
  Job<void> wipe_all(std::optional<std::int64_t> recording = std::nullopt) override;

  Pool& pool() { return *pool_; }

 private:
  // A session begun anew by a wipe while it was recorded: the audio time at which it began, by
  // id. Its lines are stored from there, so its own rows measure it, not the capture before it.
  using Origins = PlainMutex<std::map<std::int64_t, std::int64_t>>;

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Origins> origins_ = std::make_shared<Origins>();
};

// Opens `path` (created when missing), creates the tables, runs the migration, creates the
// indexes and looks at the file's structure (`check_structure`); damage found is repaired as the
// pool repairs it. Waits on the caller's thread; the error is "store: " and the database layer's
// description.
Result<std::shared_ptr<SqliteStore>> open_store(const std::filesystem::path& path,
                                                PoolOptions options = {});

}  // namespace tolm::store

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/session_store.h"

namespace tolm::test {

// An in-memory SessionStore for other subsystems' tests: same ids, orders and foreign-key refusals
// as the real one, every call recorded by name, and failures on demand. Results are ready at once.
class FakeStore final : public store::SessionStore {
 public:
  struct Line {
    std::int64_t id;
    std::int64_t session_id;
    std::string channel;
    std::string kind;
    std::string text;
    std::int64_t ts_ms;
  };

  // Every operation named here (or all, with "*") fails with `text` until cleared.
  void fail(std::string operation, std::string text);
  void clear_failures();
  // Runs `hook` at the start of every call named `operation`, before the call does anything and
  // outside the fake's lock: a test holds a call there to act while it is under way.
  void on_call(std::string operation, std::function<void()> hook);
  // The time text the fake's clock gives for every new row.
  void set_now(std::string now);

  std::vector<std::string> calls() const;
  std::vector<Line> lines() const;
  std::optional<std::int64_t> last_session() const;

  store::Job<std::int64_t> start_session() override;
  store::Job<void> end_session(std::int64_t id) override;
  store::Job<void> insert_transcript(std::int64_t session_id,
                                     const store::TranscriptEvent& line) override;
  store::Job<void> insert_answer(std::optional<std::int64_t> session_id, std::string_view question,
                                 std::string_view answer, std::string_view provider,
                                 std::string_view model) override;
  store::Job<std::vector<store::AnswerRow>> recent_answers(std::uint32_t limit) override;
  store::Job<std::vector<store::AnswerRow>> answers_for_session(std::int64_t id) override;
  store::Job<std::vector<store::SessionSummary>> list_sessions(std::uint32_t limit) override;
  store::Job<void> delete_answer(std::int64_t id) override;
  store::Job<void> delete_session(std::int64_t id) override;
  store::Job<store::ExportData> export_all() override;
  store::Job<void> export_to(std::shared_ptr<store::ExportWriter> out) override;
  store::Job<void> wipe_all(std::optional<std::int64_t> recording = std::nullopt) override;

 private:
  struct Session {
    std::int64_t id;
    std::string started_at;
    std::optional<std::string> ended_at;
  };

  // Runs the hooks set for `operation`. Caller does not hold mu_.
  void run_hooks(const char* operation);
  // Records the call; the injected failure for it, if any. Caller holds mu_.
  std::optional<AppError> enter(const char* operation);

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;
  std::vector<std::string> calls_;
  std::string now_ = "2024-05-01 12:34:56";
  std::vector<Session> sessions_;
  std::vector<Line> lines_;
  std::vector<store::AnswerRow> answers_;
  std::int64_t next_session_ = 1, next_line_ = 1, next_answer_ = 1;
};

}  // namespace tolm::test

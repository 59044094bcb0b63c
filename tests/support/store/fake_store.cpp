/*
 * Keeps sessions, transcript lines and answers in vectors guarded by one mutex. Each operation
 * runs its registered hooks first, then takes the lock, and enter() logs the name and checks the
 * injected failures before any data is touched. Ids come from per-table counters that start at 1,
 * advance only on a successful insert and are never reset, not even by deletes or wipe_all.
 */
#include "tests/support/store/fake_store.h"

#include <algorithm>

namespace tolm::test {

using store::Job;

namespace {

// Returned when an insert names a session id that no stored session has.
AppError foreign_key_error() {
  return AppError::message(
      "store: error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

template <class T>
Job<T> failed(AppError e) {
  return Job<T>::ready(std::unexpected(std::move(e)));
}

}  // namespace

// A failure is not used up by the call it stops; when several match, the one added first gives the
// message.
void FakeStore::fail(std::string operation, std::string text) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(std::move(operation), std::move(text));
}

void FakeStore::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

// All hooks set for a name run, in the order they were set.
void FakeStore::on_call(std::string operation, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hooks_.emplace_back(std::move(operation), std::move(hook));
}

void FakeStore::run_hooks(const char* operation) {
  // Matching hooks are copied out under the lock and run once it is released, so a hook may call
  // back into the fake without deadlocking on the non-recursive mutex.
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [op, hook] : hooks_)
      if (op == operation) due.push_back(hook);
  }
  for (auto& hook : due) hook();
}

void FakeStore::set_now(std::string now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

std::vector<std::string> FakeStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeStore::Line> FakeStore::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// The last appended session; empty when none exist.
std::optional<std::int64_t> FakeStore::last_session() const {
  std::lock_guard lock(mu_);
  if (sessions_.empty()) return std::nullopt;
  return sessions_.back().id;
}

std::optional<AppError> FakeStore::enter(const char* operation) {
  // Logged before the failure check, so refused calls also appear in calls().
  calls_.emplace_back(operation);
  for (const auto& [op, text] : failures_) {
    if (op == "*" || op == operation) return AppError::message(text);
  }
  return std::nullopt;
}

Job<std::int64_t> FakeStore::start_session() {
  run_hooks("start_session");
  std::lock_guard lock(mu_);
  // The check comes before the counter advances, so a refused start uses up no id: on a fresh
  // fake, fail, clear and start still returns 1.
  if (auto e = enter("start_session")) return failed<std::int64_t>(*e);
  sessions_.push_back(Session{next_session_++, now_, std::nullopt});
  return Job<std::int64_t>::ready(sessions_.back().id);
}

Job<void> FakeStore::end_session(std::int64_t id) {
  run_hooks("end_session");
  std::lock_guard lock(mu_);
  if (auto e = enter("end_session")) return failed<void>(*e);
  // An unknown id changes nothing and is not refused; ending twice overwrites ended_at with the
  // current clock text.
  for (auto& s : sessions_)
    if (s.id == id) s.ended_at = now_;
  return Job<void>::ready({});
}

Job<void> FakeStore::insert_transcript(std::int64_t session_id,
                                       const store::TranscriptEvent& line) {
  run_hooks("insert_transcript");
  std::lock_guard lock(mu_);
  if (auto e = enter("insert_transcript")) return failed<void>(*e);
  // An injected failure wins over the foreign-key error, and a refused line uses up no line id.
  if (std::none_of(sessions_.begin(), sessions_.end(),
                   [&](const Session& s) { return s.id == session_id; }))
    return failed<void>(foreign_key_error());
  // Channel and kind are stored as their text names.
  lines_.push_back(Line{next_line_++, session_id, std::string(store::stored_name(line.channel)),
                        std::string(store::stored_name(line.kind)), line.text,
                        static_cast<std::int64_t>(line.ts_ms)});
  return Job<void>::ready({});
}

Job<void> FakeStore::insert_answer(std::optional<std::int64_t> session_id,
                                   std::string_view question, std::string_view answer,
                                   std::string_view provider, std::string_view model) {
  run_hooks("insert_answer");
  std::lock_guard lock(mu_);
  if (auto e = enter("insert_answer")) return failed<void>(*e);
  // An absent session id is accepted without any check.
  if (session_id && std::none_of(sessions_.begin(), sessions_.end(),
                                 [&](const Session& s) { return s.id == *session_id; }))
    return failed<void>(foreign_key_error());
  answers_.push_back(store::AnswerRow{next_answer_++, session_id, std::string(question),
                                      std::string(answer), std::string(provider),
                                      std::string(model), now_});
  return Job<void>::ready({});
}

Job<std::vector<store::AnswerRow>> FakeStore::recent_answers(std::uint32_t limit) {
  run_hooks("recent_answers");
  std::lock_guard lock(mu_);
  if (auto e = enter("recent_answers")) return failed<std::vector<store::AnswerRow>>(*e);
  std::vector<store::AnswerRow> out;
  // Walks from the back, so answers come newest first; limit 0 gives an empty list.
  for (auto it = answers_.rbegin(); it != answers_.rend() && out.size() < limit; ++it)
    out.push_back(*it);
  return Job<std::vector<store::AnswerRow>>::ready(std::move(out));
}

Job<std::vector<store::AnswerRow>> FakeStore::answers_for_session(std::int64_t id) {
  run_hooks("answers_for_session");
  std::lock_guard lock(mu_);
  if (auto e = enter("answers_for_session")) return failed<std::vector<store::AnswerRow>>(*e);
  std::vector<store::AnswerRow> out;
  // Oldest first; answers without a session never match, since an empty optional compares unequal
  // to any id.
  for (const auto& a : answers_)
    if (a.session_id == id) out.push_back(a);
  return Job<std::vector<store::AnswerRow>>::ready(std::move(out));
}

Job<std::vector<store::SessionSummary>> FakeStore::list_sessions(std::uint32_t limit) {
  run_hooks("list_sessions");
  std::lock_guard lock(mu_);
  if (auto e = enter("list_sessions")) return failed<std::vector<store::SessionSummary>>(*e);
  std::vector<store::SessionSummary> out;
  for (auto it = sessions_.rbegin(); it != sessions_.rend() && out.size() < limit; ++it) {
    store::SessionSummary s{it->id, it->started_at, it->ended_at, 0, 0, 0};
    for (const auto& a : answers_) s.answers += a.session_id == it->id;
    for (const auto& l : lines_) {
      if (l.session_id != it->id) continue;
      ++s.lines;
      s.duration_ms = std::max(s.duration_ms, l.ts_ms);
    }
    out.push_back(std::move(s));
  }
  return Job<std::vector<store::SessionSummary>>::ready(std::move(out));
}

Job<void> FakeStore::delete_answer(std::int64_t id) {
  run_hooks("delete_answer");
  std::lock_guard lock(mu_);
  if (auto e = enter("delete_answer")) return failed<void>(*e);
  std::erase_if(answers_, [&](const store::AnswerRow& a) { return a.id == id; });
  return Job<void>::ready({});
}

Job<void> FakeStore::delete_session(std::int64_t id) {
  run_hooks("delete_session");
  std::lock_guard lock(mu_);
  if (auto e = enter("delete_session")) return failed<void>(*e);
  // The session's lines and answers go with it; an unknown id removes nothing.
  std::erase_if(lines_, [&](const Line& l) { return l.session_id == id; });
  std::erase_if(answers_, [&](const store::AnswerRow& a) { return a.session_id == id; });
  std::erase_if(sessions_, [&](const Session& s) { return s.id == id; });
  return Job<void>::ready({});
}

Job<store::ExportData> FakeStore::export_all() {
  run_hooks("export_all");
  std::lock_guard lock(mu_);
  if (auto e = enter("export_all")) return failed<store::ExportData>(*e);
  // Answers without a session are exported too; sessions keep their insertion order.
  store::ExportData data{now_, {}, answers_};
  for (const auto& s : sessions_) {
    store::SessionExport se{s.id, s.started_at, s.ended_at, {}};
    for (const auto& l : lines_)
      if (l.session_id == s.id) se.transcript.push_back({l.channel, l.kind, l.text, l.ts_ms});
    data.sessions.push_back(std::move(se));
  }
  return Job<store::ExportData>::ready(std::move(data));
}

// The fake's export is ready at once, so taking it waits for nothing.
Job<void> FakeStore::export_to(std::shared_ptr<store::ExportWriter> out) {
  // Going through export_all means its hooks and failures apply here, and calls() logs
  // "export_all", not "export_to".
  auto data = rt::await(export_all(), {}).value();
  // On failure the writer is not touched at all.
  if (!data) return failed<void>(data.error());
  out->begin(data->exported_at);
  for (const auto& s : data->sessions) {
    out->session(s.id, s.started_at, s.ended_at);
    for (const auto& l : s.transcript) out->line(l);
  }
  for (const auto& a : data->answers) out->answer(a);
  return Job<void>::ready({});
}

Job<void> FakeStore::wipe_all(std::optional<std::int64_t> recording) {
  run_hooks("wipe_all");
  std::lock_guard lock(mu_);
  if (auto e = enter("wipe_all")) return failed<void>(*e);
  // The counters keep going after a wipe.
  answers_.clear();
  lines_.clear();
  sessions_.clear();
  // With a recording id, one open session with exactly that id survives, started at the current
  // clock text.
  if (recording) sessions_.push_back(Session{*recording, now_, std::nullopt});
  return Job<void>::ready({});
}

}  // namespace tolm::test

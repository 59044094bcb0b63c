#include "store/sqlite_store.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "store/repair.h"

namespace tolm::store {

using sqlite::Connection;
using sqlite::Query;

namespace {

constexpr std::string_view kNoRows =
    "no rows returned by a query that expected to return at least one row";

constexpr std::string_view kSelectAnswers =
    "SELECT id, session_id, question, answer, provider, model, created_at FROM answer ORDER BY id "
    "DESC LIMIT ?";
constexpr std::string_view kSelectSessionAnswers =
    "SELECT id, session_id, question, answer, provider, model, created_at FROM answer WHERE "
    "session_id = ? ORDER BY id";

// After a VACUUM the deleted rows still sit in the write-ahead log until it is checkpointed;
// truncating it makes a delete really remove them from disk.
constexpr const char* kCheckpoint = "PRAGMA wal_checkpoint(TRUNCATE)";

using Step = Pool::Step;

// A line written before lines had their own time counts at its audio time after the start.
constexpr const char* kCloseLeftOpen =
    "UPDATE session SET ended_at = max(started_at, "
    "coalesce((SELECT max(coalesce(created_at, datetime(session.started_at, '+' || (ts_ms / 1000) "
    "|| ' seconds'))) FROM transcript WHERE session_id = session.id), started_at), "
    "coalesce((SELECT max(created_at) FROM answer WHERE session_id = session.id), started_at)) "
    "WHERE ended_at IS NULL";

Step statement(std::string_view sql, std::move_only_function<void(Query&)> bind = {}) {
  return [sql, bind = std::move(bind)](Connection& c) mutable -> Result<void> {
    auto q = TRY(c.query(sql));
    if (bind) bind(q);
    return q.run();
  };
}

Result<AnswerRow> read_answer(const Query& q) {
  AnswerRow row;
  auto id = TRY(q.int64(0));
  row.id = id;
  auto sid = TRY(q.optional_int64(1));
  row.session_id = sid;
  std::string* texts[] = {&row.question, &row.answer, &row.provider, &row.model, &row.created_at};
  for (int i = 0; i < 5; ++i) {
    auto t = TRY(q.text(i + 2));
    *texts[i] = std::move(t);
  }
  return row;
}

// Steps through the rows of `q`, reading each with `read` and handing it to `take` (which may
// fail too), until the last row, a failure, or `stopped()` before a step.
template <class Read, class Take>
Result<void> each_row(Query& q, Read read, Take take, const std::function<bool()>& stopped = {}) {
  while (!stopped || !stopped()) {
    auto more = TRY(q.step());
    if (!more) return {};
    auto row = TRY(read(q));
    if constexpr (std::is_void_v<decltype(take(std::move(row)))>) {
      take(std::move(row));
    } else if (auto taken = take(std::move(row)); !taken) {
      return taken;
    }
  }
  return {};
}

// The one row `q` must give, read with `read`; the statement is then stepped to its end, so an
// insert is complete before the statement is reset.
template <class Read>
auto one_row(Query& q, Read read) -> decltype(read(q)) {
  auto more = TRY(q.step());
  if (!more) return fail(std::string(kNoRows));
  auto row = read(q);
  if (!row) return row;
  TRY(q.run());
  return row;
}

Result<std::vector<AnswerRow>> read_answers(Connection& c, std::string_view sql, std::int64_t arg) {
  auto q = TRY(c.query(sql));
  q.bind(1, arg);
  std::vector<AnswerRow> rows;
  TRY(each_row(q, read_answer, [&](AnswerRow row) { rows.push_back(std::move(row)); }));
  return rows;
}

// `id, started_at, ended_at` from column 0 on; the transcript stays empty.
Result<SessionExport> read_session(const Query& q) {
  auto id = TRY(q.int64(0));
  auto started = TRY(q.text(1));
  auto ended = TRY(q.optional_text(2));
  return SessionExport{id, std::move(started), std::move(ended), {}};
}

// `id, started_at, ended_at, answers, lines, duration_ms`.
Result<SessionSummary> read_summary(const Query& q) {
  auto head = TRY(read_session(q));
  SessionSummary s;
  s.id = head.id;
  s.started_at = std::move(head.started_at);
  s.ended_at = std::move(head.ended_at);
  std::int64_t* counts[] = {&s.answers, &s.lines, &s.duration_ms};
  for (int i = 0; i < 3; ++i) {
    auto v = TRY(q.int64(i + 3));
    *counts[i] = v;
  }
  return s;
}

// The database's clock, for the export's time stamp.
Result<std::string> database_now(Connection& c) {
  auto q = TRY(c.query("SELECT datetime('now')"));
  return one_row(q, [](const Query& row) { return row.text(0); });
}

// `channel, kind, text, ts_ms` from column `first` on.
Result<ExportLine> read_line(const Query& q, int first) {
  ExportLine line;
  std::string* texts[] = {&line.channel, &line.kind, &line.text};
  for (int i = 0; i < 3; ++i) {
    auto t = TRY(q.text(first + i));
    *texts[i] = std::move(t);
  }
  auto ts = TRY(q.int64(first + 3));
  line.ts_ms = ts;
  return line;
}

}  // namespace

Job<std::int64_t> SqliteStore::start_session() {
  return pool_->run_one<std::int64_t>([](Connection& c) -> Result<std::int64_t> {
    auto q = TRY(c.query("INSERT INTO session DEFAULT VALUES RETURNING id"));
    return one_row(q, [](const Query& row) { return row.int64(0); });
  });
}

Job<void> SqliteStore::end_session(std::int64_t id) {
  std::vector<Step> steps;
  steps.push_back(statement("UPDATE session SET ended_at = datetime('now') WHERE id = ?",
                            [id](Query& q) { q.bind(1, id); }));
  return pool_->run<void>(std::move(steps), [] {});
}

Job<void> SqliteStore::insert_transcript(std::int64_t session_id, const TranscriptEvent& line) {
  std::vector<Step> steps;
  // The origin is read when the line is written: a wipe queued before it has set it by then.
  steps.push_back(statement(
      "INSERT INTO transcript (session_id, channel, kind, text, ts_ms, created_at) "
      "VALUES (?, ?, ?, "
      "?, ?, datetime('now'))",
      [session_id, channel = stored_name(line.channel), kind = stored_name(line.kind),
       text = line.text, ts = static_cast<std::int64_t>(line.ts_ms), origins = origins_](Query& q) {
        const std::int64_t origin = origins->with([&](auto& m) {
          auto at = m.find(session_id);
          return at == m.end() ? std::int64_t{0} : at->second;
        });
        q.bind(1, session_id)
            .bind(2, channel)
            .bind(3, kind)
            .bind(4, std::string_view(text))
            .bind(5, std::max<std::int64_t>(0, ts - origin));
      }));
  return pool_->run<void>(std::move(steps), [] {});
}

Job<void> SqliteStore::insert_answer(std::optional<std::int64_t> session_id,
                                     std::string_view question, std::string_view answer,
                                     std::string_view provider, std::string_view model) {
  std::vector<Step> steps;
  steps.push_back(statement(
      "INSERT INTO answer (session_id, question, answer, provider, model) VALUES (?, ?, ?, ?, ?)",
      [session_id,
       texts = std::array<std::string, 4>{std::string(question), std::string(answer),
                                          std::string(provider), std::string(model)}](Query& q) {
        q.bind(1, session_id);
        for (int i = 0; i < 4; ++i) q.bind(i + 2, std::string_view(texts[i]));
      }));
  return pool_->run<void>(std::move(steps), [] {});
}

Job<std::vector<AnswerRow>> SqliteStore::recent_answers(std::uint32_t limit) {
  return pool_->run_one<std::vector<AnswerRow>>([limit](Connection& c) {
    return read_answers(c, kSelectAnswers, static_cast<std::int64_t>(limit));
  });
}

Job<std::vector<AnswerRow>> SqliteStore::answers_for_session(std::int64_t id) {
  return pool_->run_one<std::vector<AnswerRow>>(
      [id](Connection& c) { return read_answers(c, kSelectSessionAnswers, id); });
}

Job<std::vector<SessionSummary>> SqliteStore::list_sessions(std::uint32_t limit) {
  return pool_->run_one<std::vector<SessionSummary>>(
      [limit](Connection& c) -> Result<std::vector<SessionSummary>> {
        auto q = TRY(c.query(
            "SELECT s.id, s.started_at, s.ended_at, (SELECT count(*) FROM answer a WHERE "
            "a.session_id = s.id), (SELECT count(*) FROM transcript t WHERE t.session_id = s.id), "
            "(SELECT coalesce(max(t.ts_ms), 0) FROM transcript t WHERE t.session_id = s.id) FROM "
            "session s ORDER BY s.id DESC LIMIT ?"));
        q.bind(1, static_cast<std::int64_t>(limit));
        std::vector<SessionSummary> rows;
        TRY(each_row(q, read_summary, [&](SessionSummary row) { rows.push_back(std::move(row)); }));
        return rows;
      });
}

Job<void> SqliteStore::delete_answer(std::int64_t id) {
  std::vector<Step> steps;
  steps.push_back(statement("DELETE FROM answer WHERE id = ?", [id](Query& q) { q.bind(1, id); }));
  return pool_->run<void>(std::move(steps), [] {});
}

Job<void> SqliteStore::delete_session(std::int64_t id) {
  std::vector<Step> steps;
  steps.push_back(
      statement("DELETE FROM transcript WHERE session_id = ?", [id](Query& q) { q.bind(1, id); }));
  steps.push_back(
      statement("DELETE FROM answer WHERE session_id = ?", [id](Query& q) { q.bind(1, id); }));
  steps.push_back(statement("DELETE FROM session WHERE id = ?", [id](Query& q) { q.bind(1, id); }));
  steps.push_back([](Connection& c) -> Result<void> {
    if (auto ok = c.exec("VACUUM"); !ok) return ok;
    return c.exec(kCheckpoint);
  });
  return pool_->run<void>(std::move(steps), [] {});
}

Job<ExportData> SqliteStore::export_all() {
  struct Acc {
    ExportData data;
    std::map<std::int64_t, std::vector<ExportLine>> lines;
  };
  auto acc = std::make_shared<Acc>();
  std::vector<Step> steps;
  steps.push_back([acc](Connection& c) -> Result<void> {
    auto now = TRY(database_now(c));
    *acc = Acc{};  // the steps may run again after a repair
    acc->data.exported_at = std::move(now);
    return {};
  });
  steps.push_back([acc](Connection& c) -> Result<void> {
    auto q = TRY(c.query("SELECT id, started_at, ended_at FROM session ORDER BY id"));
    return each_row(q, read_session, [&](SessionExport session) {
      acc->data.sessions.push_back(std::move(session));
    });
  });
  steps.push_back([acc](Connection& c) -> Result<void> {
    auto q =
        TRY(c.query("SELECT session_id, channel, kind, text, ts_ms FROM transcript ORDER BY id"));
    auto read = [](const Query& row) -> Result<std::pair<std::int64_t, ExportLine>> {
      auto sid = TRY(row.int64(0));
      auto line = TRY(read_line(row, 1));
      return std::pair(sid, std::move(line));
    };
    return each_row(q, read, [&](std::pair<std::int64_t, ExportLine> row) {
      acc->lines[row.first].push_back(std::move(row.second));
    });
  });
  steps.push_back([acc](Connection& c) -> Result<void> {
    auto rows = TRY(read_answers(c, kSelectAnswers, std::numeric_limits<std::uint32_t>::max()));
    acc->data.answers.assign(std::make_move_iterator(rows.rbegin()),
                             std::make_move_iterator(rows.rend()));
    return {};
  });
  return pool_->run<ExportData>(std::move(steps), [acc]() {
    // Lines whose session row was not read are left out.
    for (auto& s : acc->data.sessions) {
      if (auto it = acc->lines.find(s.id); it != acc->lines.end()) {
        s.transcript = std::move(it->second);
        acc->lines.erase(it);
      }
    }
    return std::move(acc->data);
  });
}

// The same rows as `export_all`, written out as they are read, each field straight from the
// statement: one statement for the time, one walk over the sessions with each one's lines (found
// through the session index), one over the answers. A write failure stays with the writer and
// ends the walk early.
Job<void> SqliteStore::export_to(std::shared_ptr<ExportWriter> out) {
  std::vector<Step> steps;
  steps.push_back([out](Connection& c) -> Result<void> {
    auto now = TRY(database_now(c));
    out->begin(now);
    return {};
  });
  steps.push_back([out](Connection& c) -> Result<void> {
    auto sessions = TRY(c.query("SELECT id, started_at, ended_at FROM session ORDER BY id"));
    const std::function<bool()> stopped = [&out] { return !!out->error(); };
    auto read_fields = [](const Query& row) -> Result<LineFields> {
      LineFields line;
      std::string_view* texts[] = {&line.channel, &line.kind, &line.text};
      for (int i = 0; i < 3; ++i) *texts[i] = TRY(row.text_view(i));
      line.ts_ms = TRY(row.int64(3));
      return line;
    };
    auto take = [&](SessionExport session) -> Result<void> {
      out->session(session.id, session.started_at, session.ended_at);
      auto lines = TRY(c.query(
          "SELECT channel, kind, text, ts_ms FROM transcript WHERE session_id = ? ORDER BY id"));
      lines.bind(1, session.id);
      return each_row(
          lines, read_fields, [&](const LineFields& line) { out->line(line); }, stopped);
    };
    return each_row(sessions, read_session, take, stopped);
  });
  steps.push_back([out](Connection& c) -> Result<void> {
    auto q = TRY(c.query(
        "SELECT id, session_id, question, answer, provider, model, created_at FROM answer ORDER "
        "BY id"));
    auto read_fields = [](const Query& row) -> Result<AnswerFields> {
      AnswerFields answer;
      answer.id = TRY(row.int64(0));
      answer.session_id = TRY(row.optional_int64(1));
      std::string_view* texts[] = {&answer.question, &answer.answer, &answer.provider,
                                   &answer.model, &answer.created_at};
      for (int i = 0; i < 5; ++i) *texts[i] = TRY(row.text_view(i + 2));
      return answer;
    };
    return each_row(
        q, read_fields, [&out](const AnswerFields& row) { out->answer(row); },
        [&out] { return !!out->error(); });
  });
  return pool_->run<void>(std::move(steps), [] {});
}

Job<void> SqliteStore::wipe_all(std::optional<std::int64_t> recording) {
  std::vector<Step> steps;
  // One step: no other statement comes between the rows going and the recorded session's row
  // coming back.
  steps.push_back([recording, origins = origins_](Connection& c) -> Result<void> {
    // How far the recording had come: the time since its row began, on top of where that row
    // itself began.
    std::int64_t since_start = 0;
    if (recording) {
      auto q = TRY(c.query(
          "SELECT CAST(round(max(0, julianday('now') - julianday(started_at)) * 86400000) AS "
          "INTEGER) FROM session WHERE id = ?"));
      q.bind(1, *recording);
      if (TRY(q.step())) since_start = TRY(q.int64(0));
    }
    TRY(c.exec("DELETE FROM answer; DELETE FROM transcript; DELETE FROM session;"));
    origins->with([&](auto& m) {
      if (recording) {
        m[*recording] += since_start;
        std::erase_if(m, [&](const auto& e) { return e.first != *recording; });
      } else {
        m.clear();
      }
    });
    if (recording) {
      auto q = TRY(c.query("INSERT INTO session (id) VALUES (?)"));
      q.bind(1, *recording);
      TRY(q.run());
    }
    TRY(c.exec("VACUUM"));
    return c.exec(kCheckpoint);
  });
  return pool_->run<void>(std::move(steps), [] {});
}

Result<std::shared_ptr<SqliteStore>> open_store(const std::filesystem::path& path,
                                                PoolOptions options) {
  const int samples = options.check_samples;
  auto pool = Pool::open(path, std::move(options));
  if (!pool) return std::unexpected(store_error(pool.error()));
  std::shared_ptr<Pool> shared = std::move(*pool);
  // Damage met here is repaired by the pool like any other, before the store is handed out.
  std::vector<Step> steps;
  steps.push_back([](Connection& c) { return prepare_schema(c); });
  steps.push_back([samples](Connection& c) { return check_structure(c, samples); });
  // A session left open (the program ended without closing it: a crash, a power cut) ends at
  // its last line or answer, or at its start when it holds neither. Nothing is being recorded
  // before the store is handed out.
  steps.push_back([](Connection& c) { return c.exec(kCloseLeftOpen); });
  // Set-up opens the store before any task runs: nothing to stop this wait.
  auto prepared = rt::await(shared->run<void>(std::move(steps), [] {}), {});
  TRY(prepared.value());
  return std::make_shared<SqliteStore>(std::move(shared));
}

}  // namespace tolm::store

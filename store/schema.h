#pragma once

#include <string_view>

// The session store's tables and indexes, as every open (and every repair into a new file) lays
// them down.
namespace tolm::store {

// The tables, run on every open; `CREATE TABLE IF NOT EXISTS` leaves existing ones alone.
inline constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS session (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    ended_at   TEXT
);
CREATE TABLE IF NOT EXISTS transcript (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL REFERENCES session(id),
    channel    TEXT NOT NULL,
    kind       TEXT NOT NULL,
    text       TEXT NOT NULL,
    ts_ms      INTEGER NOT NULL,
    -- Wall clock at the moment the decode landed. `ts_ms` is the AUDIO clock
    -- (ms of captured samples), so on its own it cannot say how long decoding
    -- took: subtracting it from `answer.created_at` lumps STT and generation
    -- into one number. With both, STT+VAD time is
    -- `created_at - (session.started_at + ts_ms)` and generation time is
    -- `answer.created_at - created_at`. Nullable: rows written before this
    -- column existed have no honest value, and a backfilled guess would be
    -- indistinguishable from a measurement.
    created_at TEXT
);
CREATE TABLE IF NOT EXISTS answer (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER REFERENCES session(id),
    question   TEXT NOT NULL,
    answer     TEXT NOT NULL,
    provider   TEXT NOT NULL,
    model      TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";
// Files made before `transcript.created_at` existed lack it; on newer ones this fails with a
// duplicate column, which is expected.
inline constexpr const char* kMigration = "ALTER TABLE transcript ADD COLUMN created_at TEXT";

// Indexes for the per-session lookups (history list, session answers, export), created after the
// tables on every open so older files gain them too.
inline constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS transcript_session_ts ON transcript(session_id, ts_ms);\n"
    "CREATE INDEX IF NOT EXISTS answer_session ON answer(session_id);\n";

}  // namespace tolm::store

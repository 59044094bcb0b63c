/*
 * Tests the store's connection pool on real files. Each store call returns a job, and jobs are
 * served in arrival order. A job still queued when acquire_timeout passes fails with a pool
 * timeout, and a statement held by another connection's lock fails after busy_timeout. A waiter
 * that is stopped leaves while the statement runs on, and idle time or age makes the pool open a
 * new connection. The lock cases hold the file with a raw connection's BEGIN EXCLUSIVE and release
 * it with COMMIT. The last test checks that one connection's prepared-statement cache stays within
 * its size.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "store/sqlite_store.h"
#include "tests/store/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace tolm::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The open's own statements go through the same queue, and a loaded machine can keep the worker
// waiting for its turn: the limits leave a wide margin between "queued too long" (1 s) and "the
// worker is held by the locked insert" (3 s) rather than counting on quick scheduling.
PoolOptions locked_file_limits() {
  PoolOptions o;
  o.busy_timeout = 3s;
  o.acquire_timeout = 1s;
  return o;
}

TEST(StorePool, LockedFileFailsAfterTheBusyTimeAndQueuedStatementTimesOut) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  auto store = open_ok(path, locked_file_limits());
  ASSERT_TRUE(store);

  RawDb other(path);
  other.exec("BEGIN EXCLUSIVE");
  // This insert takes the worker and then waits on the exclusive lock for up to the 3 s busy
  // timeout.
  auto first = store->insert_answer(std::nullopt, "q", "a", "p", "m");
  std::this_thread::sleep_for(20ms);  // let the worker take the first
  // Queued behind the blocked insert, this read's 1 s acquire limit runs out before the 3 s lock
  // wait ends. It therefore fails first, with the pool's own error.
  auto second = store->recent_answers(10);

  auto r2 = test::result(second);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "store: pool timed out while waiting for an open connection");
  auto r1 = test::result(first);
  ASSERT_FALSE(r1);
  // Code 5 is SQLite's busy result: the lock was still held when the busy timeout expired.
  EXPECT_EQ(r1.error().display(),
            "store: error returned from database: (code: 5) database is locked");

  other.exec("COMMIT");
  // Once the lock is gone the same store works again. The failed first insert stored nothing, so
  // exactly one row exists.
  ok(store->insert_answer(std::nullopt, "q", "a", "p", "m"));
  EXPECT_EQ(ok(store->recent_answers(10)).size(), 1u);
}

TEST(StorePool, StatementNobodyWaitsForExpiresInTheQueue) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  auto store = open_ok(path, locked_file_limits());
  ASSERT_TRUE(store);
  RawDb other(path);
  other.exec("BEGIN EXCLUSIVE");
  auto blocked = store->insert_answer(std::nullopt, "q", "a", "p", "m");
  std::this_thread::sleep_for(20ms);
  auto queued = store->insert_answer(std::nullopt, "late", "a", "p", "m");
  // Waiting on the blocked insert takes about 3 s, well past the queued insert's 1 s limit, even
  // though nobody was awaiting that job.
  ASSERT_FALSE(test::result(blocked));
  other.exec("COMMIT");
  // The worker reached the queued insert only after its time limit: it must not run.
  auto r = test::result(queued);
  // The expired job is answered with the timeout instead of running late. The check below confirms
  // that neither insert was stored.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "store: pool timed out while waiting for an open connection");
  EXPECT_TRUE(ok(store->recent_answers(10)).empty());
}

TEST(StorePool, AStoppedWaiterLeavesAndTheStatementRunsOn) {
  test::TempDir dir;
  auto path = dir.path() / "tavik.db";
  PoolOptions patient;
  patient.busy_timeout = 60s;  // the held insert waits out the lock whatever the machine's load
  auto store = open_ok(path, patient);
  ASSERT_TRUE(store);
  RawDb other(path);
  other.exec("BEGIN EXCLUSIVE");
  auto held = store->insert_answer(std::nullopt, "q", "a", "p", "m");
  // Holds either the job's result or the reason the wait ended; it stays empty if the task never
  // reached the wait.
  std::optional<std::expected<Result<void>, rt::WaitError>> seen;
  // rt::await returns either when the job completes or when stop is requested on the token,
  // whichever comes first.
  auto task = rt::spawn([&](std::stop_token stop) { seen = rt::await(held, stop); });
  std::this_thread::sleep_for(20ms);
  // Requesting stop ends the await with WaitError::Stopped while the insert is still waiting out
  // the lock.
  task.abort();
  ASSERT_TRUE(task.wait_for(10s));
  ASSERT_TRUE(seen && !*seen);
  EXPECT_EQ(seen->error(), rt::WaitError::Stopped);
  other.exec("COMMIT");
  // The job itself was not cancelled: it completes once the lock is released, and its row is
  // stored.
  EXPECT_TRUE(test::result(held));
  EXPECT_EQ(ok(store->recent_answers(10)).size(), 1u);
}

TEST(StorePool, ConcurrentCallersAllGetServed) {
  test::TempDir dir;
  auto store = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  auto s = ok(store->start_session());
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  // 8 threads with 25 rounds each give 200 inserts into session s, interleaved with 200 reads.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // t * 100 + i gives each line a distinct ts_ms from 0 to 724.
        if (!test::result(store->insert_transcript(s, line(Speaker::Candidate, "x", t * 100 + i))))
          ++failures;
        if (!test::result(store->list_sessions(5))) ++failures;
      }
    });
  }
  // Clearing the vector destroys the jthreads, which joins them all before the counters are read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  // There is one session, so list_sessions(1) returns it; its line count must be the full 8 × 25.
  EXPECT_EQ(ok(store->list_sessions(1))[0].lines, 200);
}

TEST(StorePool, StatementsRunInArrivalOrder) {
  test::TempDir dir;
  auto store = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  // All 50 jobs are issued before any is awaited, so they sit in the queue together and arrival
  // order decides which runs first.
  std::vector<Job<void>> pending;
  for (int i = 0; i < 50; ++i)
    pending.push_back(store->insert_answer(std::nullopt, std::to_string(i), "a", "p", "m"));
  for (auto& p : pending) ASSERT_TRUE(test::result(p));
  auto rows = ok(store->recent_answers(100));
  ASSERT_EQ(rows.size(), 50u);
  // recent_answers lists newest first, so rows[49 - i] is the i-th insert; for example rows[0]
  // must hold "49".
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rows[49 - i].question, std::to_string(i));
}

TEST(StorePool, OperationRunsEvenWhenNobodyWaitsForIt) {
  test::TempDir dir;
  auto store = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(store);
  // The two jobs below are dropped unawaited. They must still run, and they must run before the
  // read that follows them.
  auto s = ok(store->start_session());
  (void)store->insert_answer(s, "dropped", "a", "p", "m");
  (void)store->end_session(s);
  // Served in arrival order: both are done before this read runs.
  auto sessions = ok(store->list_sessions(1));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].answers, 1);
  EXPECT_TRUE(sessions[0].ended_at);
}

TEST(StorePool, ConnectionIsReopenedAfterIdleTimeAndLifetime) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle, lifetime;
    std::size_t reopened;  // by one call after a pause
  } cases[] = {
      {"defaults keep the connection", 10min, 30min, 0},
      {"idle connection closed", 30ms, 30min, 1},
      {"old connection replaced", 10min, 30ms, 1},
  };
  // Each case opens a fresh file. In the idle and lifetime cases, the 120 ms pause is four times
  // the 30 ms limit; the defaults are minutes long.
  for (const auto& c : cases) {
    test::TempDir dir;
    PoolOptions o;
    o.idle_timeout = c.idle;
    o.max_lifetime = c.lifetime;
    auto store = open_ok(dir.path() / "tavik.db", o);
    ASSERT_TRUE(store);
    ok(store->start_session());
    // Counted after the first call, so the connection made while opening is not included in the
    // difference.
    auto before = store->pool().connections_opened();
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(ok(store->list_sessions(5)).size(), 1u) << c.name;
    EXPECT_EQ(store->pool().connections_opened() - before, c.reopened) << c.name;
  }
}

TEST(StorePool, StatementCacheStaysWithinItsSize) {
  test::TempDir dir;
  // The second option caps the cache at the 2 statements the loop checks against.
  auto conn = sqlite::Connection::open(dir.path() / "x.db", {std::chrono::milliseconds(100), 2});
  ASSERT_TRUE(conn) << conn.error();
  auto& c = **conn;
  // Three distinct queries pass through a cache of two, so entries must be dropped. The repeated
  // SELECT 1 and SELECT 2 must still return their own values.
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 1", "SELECT 2"}) {
    auto q = c.query(sql);
    ASSERT_TRUE(q) << q.error();
    auto row = q->step();
    ASSERT_TRUE(row && *row);
    // sql[7] is the digit after "SELECT ", so '3' - '0' gives the expected 3.
    EXPECT_EQ(*q->int64(0), sql[7] - '0');
    EXPECT_LE(c.cached_statements(), 2u);
  }
  // A statement that fails to prepare is reported as a database error; code 1 is SQLite's generic
  // error.
  auto bad = c.query("SELEC nonsense");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("error returned from database: (code: 1) "))
      << bad.error();
}

}  // namespace
}  // namespace tolm::store

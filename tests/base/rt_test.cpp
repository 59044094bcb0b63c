/*
 * Checks the task runtime: spawned tasks with stop tokens, bounded channels, waits on blocking
 * jobs with deadlines and stops, promises with expiries, and a serial queue. Waits are bounded
 * with wait_for or latches, so a hang shows up as a failed expectation instead of stalling the
 * run. Jobs that outlive the wait ending them reach their state through a shared_ptr or a latch
 * that the test releases afterwards.
 */
#include "base/rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolm::rt {
namespace {

using namespace std::chrono_literals;

TEST(Spawn, AbortedTaskStopsAtItsNextStopAwareWait) {
  std::atomic<bool> slept_fully{true};
  std::latch started(1);
  auto task = spawn([&](std::stop_token stop) {
    started.count_down();
    // sleep_for returns false when the stop cuts it short, so slept_fully records whether the full
    // hour passed.
    slept_fully = sleep_for(1h, stop);
  });
  // The latch makes sure the task has started before it is aborted.
  started.wait();
  task.abort();  // returns at once: the task ends by itself
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_FALSE(slept_fully);
}

TEST(Spawn, TasksRunConcurrentlyEvenWhenTheyWaitOnEachOther) {
  // Ten tasks that all wait for each other would deadlock on a fixed-size pool.
  constexpr int kTasks = 10;
  std::latch all_running(kTasks);
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // Each task blocks until all ten have arrived, so this passes only if all of them run at the
    // same time.
    tasks.push_back(spawn([&](std::stop_token) { all_running.arrive_and_wait(); }));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait_for(10s));
}

TEST(Channel, PopReturnsAtOnceOnStop) {
  Channel<int> ch(4);
  std::stop_source stop;
  // got starts at 1, so the check below shows that pop stored an empty optional, not that it never
  // assigned.
  std::optional<int> got = 1;
  auto task = spawn([&](std::stop_token) { got = ch.pop(stop.get_token()); });
  // The pause lets pop start waiting on the empty channel before the stop comes.
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_FALSE(got.has_value());
}

TEST(Channel, BoundedWithDropsAndCloseDrainsFirst) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_push(1));
  EXPECT_TRUE(ch.try_push(2));
  EXPECT_FALSE(ch.try_push(3));  // full: dropped
  // After close, pushes fail but queued items still pop in order; only then does pop report the
  // end with nullopt.
  ch.close();
  EXPECT_FALSE(ch.try_push(4));
  EXPECT_EQ(ch.pop(), 1);
  EXPECT_EQ(ch.pop(), 2);
  EXPECT_EQ(ch.pop(), std::nullopt);
}

TEST(Channel, PushWaitsForRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.try_push(1));
  // push blocks on the full channel until the pop below frees room, then returns true.
  auto task = spawn([&](std::stop_token stop) { EXPECT_TRUE(ch.push(2, stop)); });
  EXPECT_EQ(ch.pop(), 1);
  EXPECT_EQ(ch.pop(), 2);
  EXPECT_TRUE(task.wait_for(10s));
}

TEST(Blocking, DeadlineReportsTimeOutWhileTheJobRunsOn) {
  std::atomic<bool> finished{false};
  std::latch release(1);
  // The wait gives up after 30 ms with TimedOut, but the job keeps running until release lets it
  // finish.
  auto r = blocking_for(
      [&] {
        release.wait();
        finished = true;
        return 7;
      },
      30ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WaitError::TimedOut);
  EXPECT_FALSE(finished);
  release.count_down();  // the job was not cancelled: it completes
  for (int i = 0; i < 1000 && !finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished);
}

TEST(Blocking, ResultWithinDeadlineAndStopEndsTheWait) {
  auto ok = blocking_for([] { return 42; }, 10s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  // An exception thrown by the job reaches the caller of blocking_for.
  EXPECT_THROW((void)blocking_for([]() -> int { throw std::runtime_error("boom"); }, 10s),
               std::runtime_error);

  std::stop_source stop;
  stop.request_stop();
  // Shared with the jobs, which end after this test has returned.
  auto release = std::make_shared<std::latch>(1);
  // A stop requested beforehand ends the wait at once with Stopped, well before the 10 s deadline,
  // while the job still waits on release.
  auto stopped = blocking_for([release] { release->wait(); }, 10s, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), WaitError::Stopped);

  // A stop that comes during the wait ends it then, not at the deadline.
  std::optional<std::expected<void, WaitError>> seen;
  std::latch waiting(1);
  auto task = spawn([&](std::stop_token stop) {
    waiting.count_down();
    seen = blocking_for([release] { release->wait(); }, 1h, stop);
  });
  waiting.wait();
  task.abort();
  ASSERT_TRUE(task.wait_for(10s));
  // seen is set only when blocking_for returns inside the task, so an error here means the abort
  // ended the wait well before the one-hour deadline.
  ASSERT_TRUE(seen && !seen->has_value());
  EXPECT_EQ(seen->error(), WaitError::Stopped);
  release->count_down();
}

TEST(Blocking, AwaitGivesTheResultRethrowsAndEndsOnStop) {
  // A default stop token is never stopped, so these waits end only with the job's result or its
  // exception; a void job still yields a successful expected.
  auto ok = await_blocking([] { return 42; }, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  EXPECT_TRUE(await_blocking([] {}, {}));
  EXPECT_THROW((void)await_blocking([]() -> int { throw std::runtime_error("boom"); }, {}),
               std::runtime_error);

  // A task aborted while it awaits a job returns at once; the job keeps what it owns and ends.
  std::latch release(1);
  auto job_done = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::expected<int, WaitError>> seen;
  std::latch waiting(1);
  auto task = spawn([&](std::stop_token stop) {
    waiting.count_down();
    seen = await_blocking(
        [&release, job_done] {
          release.wait();
          *job_done = true;
          return 1;
        },
        stop);
  });
  waiting.wait();
  task.abort();
  ASSERT_TRUE(task.wait_for(10s));
  ASSERT_TRUE(seen && !seen->has_value());
  EXPECT_EQ(seen->error(), WaitError::Stopped);
  // Right after the abort the job is still blocked on release: it was not cancelled.
  EXPECT_FALSE(*job_done);
  release.count_down();
  // The job holds job_done through a shared_ptr, so it can set the flag after the task has
  // returned.
  for (int i = 0; i < 2000 && !*job_done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*job_done);
}

TEST(Promise, TheFirstResultInWinsAndOneNeverSetIsAbandoned) {
  {
    Promise<int> p;
    auto job = p.job();
    p.set(1);
    p.set(2);
    EXPECT_TRUE(p.settled());
    // The second set was ignored, so the job yields the first value.
    EXPECT_EQ(await(job, {}), 1);
  }
  {
    // ready(0) is only a value to assign over; the promise's job replaces it.
    Job<int> job = Job<int>::ready(0);
    {
      Promise<int> p;
      job = p.job();
    }
    // Destroying a promise that was never set leaves its job reporting Abandoned.
    EXPECT_EQ(await(job, {}).error(), WaitError::Abandoned);
  }
  // Set from another thread while a task waits; a stop ends the wait when nothing came.
  Promise<std::string> later;
  auto job = later.job();
  std::jthread setter([&later] {
    std::this_thread::sleep_for(20ms);
    later.set("late");
  });
  EXPECT_EQ(await(job, {}), "late");
  Promise<int> never;
  auto never_job = never.job();
  auto task = spawn([&](std::stop_token token) {
    EXPECT_EQ(await(never_job, token).error(), WaitError::Stopped);
  });
  task.abort();
  EXPECT_TRUE(task.wait_for(10s));
}

// The expiry a queue sets on its work: it ends the wait with its own result once due, unless it
// declines (the work began in time), and a later expiry replaces an earlier one.
TEST(Promise, AnExpiryEndsTheWaitUnlessItDeclines) {
  {
    Promise<int> p;
    auto job = p.job();
    // Nothing sets p within 20 ms, so the expiry's callback supplies -1 as the result.
    p.expire_at(Clock::now() + 20ms, [] { return std::optional<int>(-1); });
    EXPECT_EQ(await(job, {}), -1);
    p.set(5);  // too late: the expiry's result stands
    EXPECT_EQ(p.settled(), true);
  }
  {
    Promise<int> p;
    auto job = p.job();
    std::atomic<int> asked = 0;
    // Returning an empty optional declines, so the wait goes on until the worker sets 7, and the
    // callback is asked once.
    p.expire_at(Clock::now() + 10ms, [&asked] {
      ++asked;
      return std::optional<int>();
    });
    std::jthread worker([&p] {
      std::this_thread::sleep_for(60ms);
      p.set(7);
    });
    EXPECT_EQ(await(job, {}), 7);
    EXPECT_EQ(asked.load(), 1);
  }
  {
    Promise<int> p;
    auto job = p.job();
    p.expire_at(Clock::now() + 10ms, [] { return std::optional<int>(-1); });
    // The second expiry replaces the first, so the 10 ms one never fires and the worker's 3
    // arrives long before 10 s.
    p.expire_at(Clock::now() + 10s, [] { return std::optional<int>(-2); });
    std::jthread worker([&p] {
      std::this_thread::sleep_for(60ms);
      p.set(3);
    });
    EXPECT_EQ(await(job, {}), 3);
  }
}

TEST(SerialQueue, RunsJobsInPostedOrder) {
  std::vector<int> order;
  {
    SerialQueue q;
    for (int i = 0; i < 100; ++i) q.post([&order, i] { order.push_back(i); });
    // run is queued behind all 100 posts, so its future returns 5 only after they have all run in
    // order.
    EXPECT_EQ(q.run([] { return 5; }).get(), 5);
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, DelayedJobRunsWhenDueAndIsDroppedWhenTheQueueGoesFirst) {
  std::vector<std::string> order;
  bool dropped_ran = false;
  {
    SerialQueue q;
    // The delayed job runs no earlier than due, after the plain post even though it was posted
    // first.
    const auto due = Clock::now() + 30ms;
    std::promise<Clock::time_point> ran_at;
    auto ran = ran_at.get_future();
    q.post_at(due, [&] {
      order.push_back("delayed");
      ran_at.set_value(Clock::now());
    });
    // This job is still pending when the queue is destroyed at the end of the block, so it is
    // dropped without running.
    q.post_at(Clock::now() + 1h, [&] { dropped_ran = true; });
    q.post([&] { order.push_back("plain"); });
    EXPECT_GE(ran.get(), due);
    q.post([&] { order.push_back("after"); });
  }
  // "after" follows "delayed" because it was posted only once the delayed job had run.
  EXPECT_EQ(order, (std::vector<std::string>{"plain", "delayed", "after"}));
  EXPECT_FALSE(dropped_ran);
}

}  // namespace
}  // namespace tolm::rt

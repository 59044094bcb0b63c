#include "base/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

namespace tolm {
namespace {

using namespace std::chrono_literals;

// Polls `done` for at most two seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(CancelEpoch, StopsRunningAnswersButNeverALaterOne) {
  CancelEpoch cancel;
  const auto running = cancel.current();
  cancel.cancel();  // Stop pressed while `running` streams
  EXPECT_TRUE(cancel.cancelled_since(running));
  // A hidden request that starts right after the Stop must not wipe it, and is not stopped.
  const auto later = cancel.current();
  EXPECT_FALSE(cancel.cancelled_since(later));
  EXPECT_TRUE(cancel.cancelled_since(running));
  // A cancel with nothing streaming leaves the next answer alone.
  cancel.cancel();
  const auto next = cancel.current();
  EXPECT_FALSE(cancel.cancelled_since(next));
}

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  FifoMutex<std::vector<int>> m;
  auto held = m.lock();
  ASSERT_TRUE(held);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&m, i] {
      auto g = m.lock();
      ASSERT_TRUE(g);
      (*g)->push_back(i);
    });
    // Queue them one by one so their arrival order is known.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  waiters.clear();  // joins
  auto g = m.lock();
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3}));
}

TEST(FifoMutex, StoppedWaiterLeavesTheQueueWithoutBlockingOthers) {
  FifoMutex<int> m;
  auto held = m.lock();
  std::stop_source stop;
  std::atomic<int> gave_up{0}, got{0};
  std::jthread quitter([&] {
    if (!m.lock(stop.get_token())) gave_up = 1;
  });
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  std::jthread patient([&] {
    auto g = m.lock();
    if (g) got = 1;
  });
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
  stop.request_stop();
  ASSERT_TRUE(eventually([&] { return gave_up.load() == 1; }));
  EXPECT_EQ(m.waiting(), 1u);
  held.reset();
  ASSERT_TRUE(eventually([&] { return got.load() == 1; }));
}

TEST(FifoMutex, TryLockRefusesWhileHeld) {
  FifoMutex<int> m(5);
  {
    auto g = m.lock();
    EXPECT_FALSE(m.try_lock());
  }
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 5);
}

}  // namespace
}  // namespace tolm

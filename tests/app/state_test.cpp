#include "app/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tolm::app {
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

TEST(AppState, StartsAtItsInitialValues) {
  AppState s;
  EXPECT_FALSE(s.mic_open->load());
  EXPECT_FALSE(s.ptt_held->load());
  EXPECT_EQ(s.store, nullptr);
  EXPECT_TRUE(s.hotkey_errors.get().empty());
  EXPECT_TRUE((*s.session.lock())->empty());
  EXPECT_FALSE((*s.store_session_id.lock())->has_value());
  EXPECT_EQ(s.cancel.current(), 0u);
}

TEST(AppState, RecentKeepsFourPairsAndReplacesARepeatedQuestion) {
  std::vector<Exchange> recent;
  for (int i = 1; i <= 4; ++i) push_recent(recent, {"q" + std::to_string(i), "a"});
  push_recent(recent, {"q4", "better"});
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent.back(), (Exchange{"q4", "better"}));
  push_recent(recent, {"q5", "a"});
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent.front().question, "q2");
  EXPECT_EQ(recent.back().question, "q5");
  // Only the last pair is compared: an older repeat is a new pair.
  push_recent(recent, {"q3", "again"});
  EXPECT_EQ(recent.front().question, "q3");
  EXPECT_EQ(recent.back(), (Exchange{"q3", "again"}));
}

TEST(AppState, LatenciesKeepTheNewestHundred) {
  std::vector<std::uint64_t> l;
  for (std::uint64_t i = 1; i <= 101; ++i) push_latency(l, i);
  ASSERT_EQ(l.size(), 100u);
  EXPECT_EQ(l.front(), 2u);
  EXPECT_EQ(l.back(), 101u);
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

TEST(StateRegistry, EmptyUntilManagedAndKeepsTheFirst) {
  StateRegistry reg;
  EXPECT_EQ(reg.try_state(), nullptr);
  auto first = std::make_shared<AppState>();
  auto second = std::make_shared<AppState>();
  EXPECT_TRUE(reg.manage(first));
  EXPECT_FALSE(reg.manage(second));
  EXPECT_EQ(reg.try_state(), first);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  AsyncMutex<std::vector<int>> m;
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

TEST(AsyncMutex, StoppedWaiterLeavesTheQueueWithoutBlockingOthers) {
  AsyncMutex<int> m;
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

TEST(AsyncMutex, TryLockRefusesWhileHeld) {
  AsyncMutex<int> m(5);
  {
    auto g = m.lock();
    EXPECT_FALSE(m.try_lock());
  }
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 5);
}

}  // namespace
}  // namespace tolm::app

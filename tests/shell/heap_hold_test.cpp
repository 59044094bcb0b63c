#include "shell/web_extension/heap_hold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

namespace tolm::shell {
namespace {

int g_suspended = 0;
int g_resumed = 0;
void suspend() {
  ++g_suspended;
}
void resume() {
  ++g_resumed;
}

// The web process's main loop, run by hand: timers wait until the test lets time pass.
struct Loop {
  std::map<unsigned, std::pair<unsigned, std::function<void()>>> timers;
  unsigned next = 1;

  HeapHold::Timer timer() {
    return {[this](unsigned ms, std::function<void()> run) {
              timers[next] = {ms, std::move(run)};
              return next++;
            },
            [this](unsigned id) { ASSERT_EQ(timers.erase(id), 1u) << "a timer stopped twice"; }};
  }
  // Runs every timer due within `ms`.
  void pass(unsigned ms) {
    for (auto it = timers.begin(); it != timers.end();) {
      if (it->second.first > ms) {
        it->second.first -= ms;
        ++it;
        continue;
      }
      auto run = std::move(it->second.second);
      it = timers.erase(it);
      run();
    }
  }
};

class HeapHoldTest : public ::testing::Test {
 protected:
  void SetUp() override { g_suspended = g_resumed = 0; }
  Loop loop;
};

TEST_F(HeapHoldTest, HoldsOnceWhileAskedAndLetsGoWhenTheLeaseRunsOut) {
  HeapHold hold({suspend, resume}, loop.timer());
  EXPECT_TRUE(hold.hold(1000));
  loop.pass(600);
  // Asked again before the lease ran out: the same hold, for longer.
  EXPECT_TRUE(hold.hold(1000));
  loop.pass(600);
  EXPECT_EQ(g_suspended, 1);
  EXPECT_EQ(g_resumed, 0);
  EXPECT_TRUE(hold.held());
  loop.pass(400);
  EXPECT_EQ(g_resumed, 1);
  EXPECT_FALSE(hold.held());
  EXPECT_TRUE(loop.timers.empty());
  // A later answer holds again.
  EXPECT_TRUE(hold.hold(10));
  loop.pass(10);
  EXPECT_EQ(g_suspended, 2);
  EXPECT_EQ(g_resumed, 2);
}

// However long a page asks for, the hold lapses within kMaxMs; nonsense lapses at once.
TEST_F(HeapHoldTest, LeaseIsCappedAndNonsenseLapsesAtOnce) {
  HeapHold hold({suspend, resume}, loop.timer());
  struct Case {
    double ms;
    unsigned lease;
  };
  for (const Case c :
       {Case{1e12, unsigned(HeapHold::kMaxMs)}, Case{INFINITY, unsigned(HeapHold::kMaxMs)},
        Case{-5, 0}, Case{NAN, 0}, Case{250.9, 250}}) {
    SCOPED_TRACE(c.ms);
    ASSERT_TRUE(hold.hold(c.ms));
    ASSERT_EQ(loop.timers.size(), 1u);
    EXPECT_EQ(loop.timers.begin()->second.first, c.lease);
    loop.pass(c.lease);
    EXPECT_FALSE(hold.held());
  }
  EXPECT_EQ(g_suspended, g_resumed);
}

TEST_F(HeapHoldTest, WithoutTheEnginesSwitchNothingIsHeld) {
  HeapHold hold({nullptr, nullptr}, loop.timer());
  EXPECT_FALSE(hold.hold(1000));
  EXPECT_FALSE(hold.held());
  EXPECT_TRUE(loop.timers.empty());
}

// A hold destroyed while held lets go, and leaves no timer behind to call into it.
TEST_F(HeapHoldTest, LetsGoWhenDestroyed) {
  {
    HeapHold hold({suspend, resume}, loop.timer());
    hold.hold(1000);
  }
  EXPECT_EQ(g_resumed, 1);
  EXPECT_TRUE(loop.timers.empty());
}

}  // namespace
}  // namespace tolm::shell

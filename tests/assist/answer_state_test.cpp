/*
 * Tests the two bounded history helpers. push_recent keeps four exchanges and overwrites the
 * newest one when its question is asked again. push_latency keeps only the hundred newest values.
 */
#include "assist/answer_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolm::assist {
namespace {

TEST(AnswerState, RecentKeepsFourPairsAndReplacesARepeatedQuestion) {
  std::vector<Exchange> recent;
  for (int i = 1; i <= 4; ++i) push_recent(recent, {"q" + std::to_string(i), "a"});
  // q4 is the newest question, so this replaces that pair and the size stays at four.
  push_recent(recent, {"q4", "better"});
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent.back(), (Exchange{"q4", "better"}));
  // A fifth distinct question pushes the oldest pair, q1, out from the front.
  push_recent(recent, {"q5", "a"});
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent.front().question, "q2");
  EXPECT_EQ(recent.back().question, "q5");
  // Only the last pair is compared: an older repeat is a new pair.
  push_recent(recent, {"q3", "again"});
  EXPECT_EQ(recent.front().question, "q3");
  EXPECT_EQ(recent.back(), (Exchange{"q3", "again"}));
}

TEST(AnswerState, LatenciesKeepTheNewestHundred) {
  std::vector<std::uint64_t> l;
  for (std::uint64_t i = 1; i <= 101; ++i) push_latency(l, i);
  ASSERT_EQ(l.size(), 100u);
  // After 101 pushes the first value has been dropped, leaving 2 through 101.
  EXPECT_EQ(l.front(), 2u);
  EXPECT_EQ(l.back(), 101u);
}

}  // namespace
}  // namespace tolm::assist

#include "app/state.h"

#include <gtest/gtest.h>

#include <memory>

namespace tolm::app {
namespace {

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

}  // namespace
}  // namespace tolm::app

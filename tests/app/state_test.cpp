#include "app/state.h"

#include <gtest/gtest.h>

#include "app/hotkeys/hotkey_actions.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

// A fresh application has nothing open or running: the microphone is closed, a push-to-talk
// release with no press before it tells the pages nothing, there are no hotkey errors, and a
// stop with no session is answered at once.
TEST(AppState, AFreshApplicationHasNothingOpenOrRunning) {
  TempHome home;
  Harness h;
  EXPECT_EQ(h.call("mic_open_get"), "false");
  EXPECT_EQ(h.call("hotkey_errors_get"), "\"\"");
  app::on_global_shortcut(h.app(), "push-to-talk", false);
  EXPECT_TRUE(h.events().events().empty());
  EXPECT_EQ(h.call("session_stop"), "null");
}

}  // namespace
}  // namespace tolm::test

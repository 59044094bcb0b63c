// The overlay's place on a screen of two monitors side by side (one 2560-wide screen of two
// outputs): it comes back where the user left it, on either monitor or across both.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/program_windows.h"

namespace tolm::test::desktop {
namespace {

using json::Json;

class OverlayMonitorsTest : public ProgramWindows {
 protected:
  // Before the program starts, so that it sees the two monitors from the first.
  static void SetUpTestSuite() {
    capture("xrandr --setmonitor left 1280/338x1024/270+0+0 screen");
    capture("xrandr --setmonitor right 1280/338x1024/270+1280+0 none");
  }
};

TEST_F(OverlayMonitorsTest, TheOverlayComesBackWhereTheUserLeftItOnEitherMonitor) {
  ASSERT_EQ(capture("xrandr --listmonitors").find("Monitors: 2"), 0u)
      << capture("xrandr --listmonitors");
  for (const int x : {1600, 1000, 40}) {
    SCOPED_TRACE("left at x " + std::to_string(x));
    EXPECT_EQ(call("overlay_show"), Json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
    capture("xdotool windowmove " + std::to_string(overlay_) + " " + std::to_string(x) + " 40");
    ASSERT_TRUE(eventually([&] { return geometry(overlay_).x == x; }));
    ASSERT_TRUE(page_holds(*control_, "overlay",
                           std::string(kCall) +
                               "const r = JSON.parse(localStorage.getItem('overlayRect') || "
                               "'null');\n"
                               "return !!r && r.x === " +
                               std::to_string(x) + ";",
                           30s));
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(call("overlay_show"), Json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
    EXPECT_TRUE(eventually([&] { return geometry(overlay_).x == x; }, 10s))
        << "shown at " << geometry(overlay_).x;
  }
}

}  // namespace
}  // namespace tolm::test::desktop

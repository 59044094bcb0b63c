// The program's windows under i3 (Debian's i3-wm, with its bar), a tiling window manager that
// grants every activation request: showing the overlay leaves the keyboard where the user types,
// the overlay comes to the workspace the user is on, and without a compositing manager what the
// user frames in the region picker, which i3 puts below its bar, is what is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/program_windows.h"
#include "tests/e2e/x_programs.h"

namespace tolm::test::desktop {
namespace {

using json::Json;

const Json kNull = {{"ok", nullptr}};

class I3Test : public ProgramWindows {
 protected:
  // i3 has handled what reached it before: its answer comes after.
  static void i3_settles() { capture("i3-msg -t get_version"); }
};

TEST_F(I3Test, ShowingTheOverlayLeavesTheKeyboardWhereTheUserTypes) {
  TypingTarget target;
  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"the overlay-toggle hotkey",
       [&] {
         x_.press({"Control_L", "Shift_L", "o"});
       }},
      {"the answer hotkey",
       [&] {
         x_.press({"Control_L", "Shift_L", "space"});
       }},
      {"overlay_toggle", [&] { EXPECT_EQ(call("overlay_toggle"), kNull); }},
  };
  std::string typed;
  for (const auto& [way, show] : ways) {
    SCOPED_TRACE(way);
    capture("xdotool windowactivate --sync " + std::to_string(target.window()));
    ASSERT_TRUE(eventually([&] { return input_focus() == target.window(); }));
    capture("xdotool type abc");
    show();
    ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
    i3_settles();
    EXPECT_EQ(input_focus(), target.window());
    capture("xdotool type def");
    typed += "abcdef";
    EXPECT_TRUE(eventually([&] { return target.text() == typed; }, 10s)) << target.text();
    typed = target.text();
    EXPECT_EQ(call("overlay_toggle"), kNull);
    ASSERT_TRUE(eventually([&] { return !viewable(overlay_); }));
  }
}

TEST_F(I3Test, TheOverlayIsShownOnTheWorkspaceTheUserIsOn) {
  EXPECT_EQ(call("overlay_toggle"), kNull);
  ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
  capture("i3-msg workspace 2");
  ASSERT_TRUE(eventually([&] { return current_desktop() == 1 && !viewable(overlay_); }));
  EXPECT_FALSE(reported_visible("overlay"));
  x_.press({"Control_L", "Shift_L", "space"});
  EXPECT_TRUE(eventually([&] {
    return viewable(overlay_) && desktop_of(overlay_) == 1 && reported_visible("overlay");
  })) << "workspace "
      << desktop_of(overlay_).value_or(-1);
}

// Without a compositing manager the picker lies on a still of the screen, under a veil of black
// at a quarter: wherever i3 puts it, each row of the screen shows there what it showed before,
// veiled, as a compositor would show it; and what the user frames there is what is read.
TEST_F(I3Test, WhatTheUserFramesInThePickerIsWhatIsRead) {
  Stripes stripes;
  ASSERT_TRUE(eventually([&] { return viewable(stripes.window()); }));
  const Rect s = geometry(stripes.window());
  ASSERT_TRUE(eventually([&] {
    return near(rgb_at(screen({s.x + 10, s.y, 1, 1}), 0, 0), {0xc8, 0x3c, 0x28}, 2);
  }));
  // A column of the stripes, well below i3's bar and where the picker will begin.
  const int x = s.x + 40;
  const int top = s.y + 4 * Stripes::kPeriod;
  const int rows = 2 * Stripes::kPeriod;
  const solve::ScreenCapture before = screen({x, top, 1, rows});
  const auto veiled = [](const Rgb& c) { return Rgb{c[0] * 3 / 4, c[1] * 3 / 4, c[2] * 3 / 4}; };

  EXPECT_EQ(call("region_select"), kNull);
  const unsigned long picker = shown_picker();
  ASSERT_NE(picker, 0u);
  // i3 puts it below its bar; and it may move it again later, as here.
  const int placed = geometry(picker).y;
  EXPECT_GT(placed, 0);
  capture("xdotool windowmove " + std::to_string(picker) + " 0 " + std::to_string(placed + 30));
  ASSERT_TRUE(eventually([&] { return geometry(picker).y == placed + 30; }));
  int unlike = 0;
  EXPECT_TRUE(eventually([&] {
    const solve::ScreenCapture shown = screen({x, top, 1, rows});
    unlike = 0;
    for (int y = 0; y < rows; ++y)
      unlike +=
          !near(rgb_at(shown, 0, std::uint32_t(y)), veiled(rgb_at(before, 0, std::uint32_t(y))), 3);
    return unlike == 0;
  })) << unlike
      << " rows of the picker do not show the screen beneath them";

  const Json region = select(x, top, x + 60, top + rows);
  ASSERT_TRUE(region.is_object()) << region;
  const Picture read = picture_of(call("solve_screen_png", {{"region", region}})["ok"]);
  ASSERT_EQ(read.height, rows) << region;
  int wrong = 0;
  std::string first;
  for (int y = 0; y < rows; ++y) {
    if (near(read.at(0, y), rgb_at(before, 0, std::uint32_t(y)), 2)) continue;
    if (wrong++ == 0) first = "row " + std::to_string(y);
  }
  EXPECT_EQ(wrong, 0) << "rows read unlike the rows framed, from " << first;
}

}  // namespace
}  // namespace tolm::test::desktop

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

// The picker lies on a still of the screen under a veil of black at a quarter; what it shows at
// each row is what a selection of that row reads, seen through the veil.
TEST_F(I3Test, WhatTheUserFramesInThePickerIsWhatIsRead) {
  Stripes stripes;
  ASSERT_TRUE(eventually([&] { return viewable(stripes.window()); }));
  const Rect s = geometry(stripes.window());
  ASSERT_TRUE(eventually([&] {
    return near(rgb_at(screen({s.x + 10, s.y, 1, 1}), 0, 0), {0xc8, 0x3c, 0x28}, 2);
  }));

  EXPECT_EQ(call("region_select"), kNull);
  const unsigned long picker = shown_picker();
  ASSERT_NE(picker, 0u);
  const Rect p = geometry(picker);
  // A column of the screen inside the picker and the stripes, from where the picker begins.
  const int x = s.x + 40;
  const int top = std::max(p.y, s.y) + 3 * Stripes::kPeriod;
  const int rows = 2 * Stripes::kPeriod;
  // What the picker shows there, once it shows the still.
  solve::ScreenCapture shown;
  ASSERT_TRUE(eventually([&] {
    shown = screen({x, top, 1, rows});
    // The veil darkens every stripe colour.
    for (int y = 0; y < rows; ++y) {
      const Rgb c = rgb_at(shown, 0, std::uint32_t(y));
      bool veiled = false;
      for (unsigned long k : Stripes::kColours) {
        const Rgb full{int(k >> 16), int((k >> 8) & 0xff), int(k & 0xff)};
        veiled = veiled || near(c, {full[0] * 3 / 4, full[1] * 3 / 4, full[2] * 3 / 4}, 3);
      }
      if (!veiled) return false;
    }
    return true;
  })) << "the picker does not show the stripes under its veil";

  const Json region = select(x, top, x + 60, top + rows);
  ASSERT_TRUE(region.is_object()) << region;
  const Picture read = picture_of(call("solve_screen_png", {{"region", region}})["ok"]);
  ASSERT_EQ(read.height, rows) << region;
  int wrong = 0;
  std::string first;
  for (int y = 0; y < rows; ++y) {
    const Rgb got = read.at(0, y);
    const Rgb seen = rgb_at(shown, 0, std::uint32_t(y));
    if (near({got[0] * 3 / 4, got[1] * 3 / 4, got[2] * 3 / 4}, seen, 3)) continue;
    if (wrong++ == 0) first = "row " + std::to_string(y);
  }
  EXPECT_EQ(wrong, 0) << "rows read unlike the rows framed, from " << first << "; the picker at "
                      << p.x << "," << p.y;
}

}  // namespace
}  // namespace tolm::test::desktop

// The overlay under KWin, Plasma's window manager (on X11 here; it stacks windows by the same
// rules under Wayland). KWin puts the active full-screen window above every window that is only
// kept above the others, which is where a call's window is while the user reads the overlay.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/program_windows.h"

namespace tolm::test::desktop {
namespace {

using json::Json;

const Json kNull = {{"ok", nullptr}};

class KwinTest : public ProgramWindows {
 protected:
  bool has_state(unsigned long id, const std::string& state) {
    return capture("xprop -id " + std::to_string(id) + " _NET_WM_STATE").find(state) !=
           std::string::npos;
  }
  // Clicks at the centre of `r` and answers how many presses `window` received from it.
  int click_reaches(const Rect& r, unsigned long window) {
    const int before = x_.presses(window);
    capture("xdotool mousemove " + std::to_string(r.x + r.width / 2) + " " +
            std::to_string(r.y + r.height / 2) + " click 1");
    // Any press the click made has reached the window once a later request is answered.
    capture("xdotool getmouselocation");
    return x_.presses(window) - before;
  }
};

// The call goes full-screen and the user shows the overlay over it: the overlay is what lies on
// top, the call keeps the keyboard and the overlay gets no taskbar button; a click on it is the
// overlay's with click-through off and the call's with it on; it still follows a drag of its bar,
// and hidden and shown again it comes back on top.
TEST_F(KwinTest, TheOverlayStaysAboveAnActiveFullScreenCall) {
  const unsigned long call_window = x_.open_window("call", 0, 0, 800, 600);
  x_.full_screen(call_window);
  capture("xdotool windowactivate --sync " + std::to_string(call_window));
  ASSERT_TRUE(eventually([&] {
    return has_state(call_window, "_NET_WM_STATE_FULLSCREEN") && x_.active_window() == call_window;
  }));

  EXPECT_EQ(call("overlay_show"), kNull);
  ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
  EXPECT_EQ(x_.active_window(), call_window);
  EXPECT_TRUE(has_state(overlay_, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(has_state(overlay_, "_NET_WM_STATE_ABOVE"));

  const Rect at = geometry(overlay_);
  EXPECT_EQ(click_reaches(at, call_window), 0) << "the call lies over the overlay";
  EXPECT_EQ(x_.active_window(), call_window);

  EXPECT_EQ(call("overlay_click_through_set", {{"on", true}}), kNull);
  EXPECT_TRUE(eventually([&] { return click_reaches(at, call_window) == 1; }));
  EXPECT_EQ(call("overlay_click_through_set", {{"on", false}}), kNull);
  EXPECT_TRUE(eventually([&] { return click_reaches(at, call_window) == 0; }));

  // Dragged by its bar, 120 px right and 80 down.
  auto bar =
      control_->js("overlay",
                   "const r = document.querySelector('.ov-feather').getBoundingClientRect();"
                   "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  ASSERT_TRUE(bar.value("ok", Json()).is_array()) << bar;
  const int grab_x = at.x + bar["ok"][0].get<int>(), grab_y = at.y + bar["ok"][1].get<int>();
  capture("xdotool mousemove " + std::to_string(grab_x) + " " + std::to_string(grab_y) +
          " mousedown 1");
  for (int step = 1; step <= 4; ++step) {
    capture("xdotool mousemove " + std::to_string(grab_x + 30 * step) + " " +
            std::to_string(grab_y + 20 * step));
    capture("sleep 0.1");
  }
  capture("xdotool mouseup 1");
  EXPECT_TRUE(eventually([&] {
    const Rect now = geometry(overlay_);
    return now.x == at.x + 120 && now.y == at.y + 80;
  })) << geometry(overlay_).x
      << "," << geometry(overlay_).y;
  EXPECT_EQ(x_.active_window(), call_window);

  // Hidden and shown again: on top as before.
  EXPECT_EQ(call("overlay_toggle"), kNull);
  ASSERT_TRUE(eventually([&] { return !viewable(overlay_); }));
  EXPECT_EQ(call("overlay_show"), kNull);
  ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
  capture("xdotool windowactivate --sync " + std::to_string(call_window));
  EXPECT_EQ(click_reaches(geometry(overlay_), call_window), 0);
  EXPECT_EQ(x_.active_window(), call_window);
}

}  // namespace
}  // namespace tolm::test::desktop

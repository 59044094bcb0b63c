// The overlay keeps what the user set through everything that shows it again, under openbox and
// under i3 (this file is built for each): the keyboard stays where the user types once a typed
// question is done, clicks pass through it while click-through is on, and it comes back where the
// user left it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/program_windows.h"
#include "tests/e2e/x_programs.h"

// One name per window manager, so that each build's cases are told apart.
#ifndef TOLM_OVERLAY_TEST
#define TOLM_OVERLAY_TEST OverlayStateTest
#endif

namespace tolm::test::desktop {
namespace {

using json::Json;

const Json kNull = {{"ok", nullptr}};

void activate(unsigned long window) {
  capture("xdotool windowactivate --sync " + std::to_string(window));
}

class TOLM_OVERLAY_TEST : public ProgramWindows {
 protected:
  // The question box is open and its field has the page's focus.
  bool box_open() {
    return page_holds(*control_, "overlay",
                      "const box = document.querySelector('.overlay-composer input');\n"
                      "return !!box && document.activeElement === box;",
                      30s);
  }
  bool box_closed() {
    return page_holds(*control_, "overlay",
                      "return !document.querySelector('.overlay-composer input');", 30s);
  }
  int asked() {
    return int(control_->request({{"op", "events"}, {"label", "main"}, {"event", "overlay-ask"}})
                   .value("ok", Json::array())
                   .size());
  }
  // Types `text` while `target` has the keyboard, and checks that it received it.
  void type_into(TypingTarget& target, const std::string& text) {
    ASSERT_TRUE(eventually([&] { return input_focus() == target.window(); }, 10s))
        << "focus: " << input_focus() << ", active: " << x_.active_window() << "; the overlay is "
        << overlay_ << ", the main window " << main_ << ", the target " << target.window();
    const std::string before = target.text();
    capture("xdotool type " + text);
    EXPECT_TRUE(eventually([&] { return target.text() == before + text; }, 10s)) << target.text();
  }
  void count_clicks() {
    auto r = control_->js("overlay",
                          "window.__clicks = 0;\n"
                          "addEventListener('mousedown', () => window.__clicks++, true);\n"
                          "return true;");
    ASSERT_EQ(r["ok"], true) << r;
  }
  int clicks() {
    return control_->js("overlay", "return window.__clicks;").value("ok", Json(-1)).get<int>();
  }
  // The overlay's page has saved where the window is now.
  bool place_saved() {
    return page_holds(*control_, "overlay",
                      std::string(kCall) +
                          "const at = (await call('plugin:window|outer_position')).ok;\n"
                          "const r = JSON.parse(localStorage.getItem('overlayRect') || 'null');\n"
                          "return !!at && !!r && r.x === at.x && r.y === at.y;",
                      30s);
  }
};

// Once a typed question has been sent, the box stays open and the overlay keeps taking the
// focus; nothing but the chat action may give it the keyboard, and closing the box gives the
// keyboard back to the window that had it.
TEST_F(TOLM_OVERLAY_TEST, AfterATypedQuestionShowingTheOverlayLeavesTheKeyboardWhereTheUserTypes) {
  TypingTarget target;
  ASSERT_TRUE(eventually([&] { return viewable(target.window()); }));
  activate(target.window());
  ASSERT_NO_FATAL_FAILURE(type_into(target, "abc"));

  x_.press({"Control_L", "Alt_L", "k"});
  ASSERT_TRUE(box_open());
  ASSERT_TRUE(eventually([&] { return input_focus() == overlay_; }));
  capture("xdotool type 'what is a heap'");
  x_.press({"Return"});
  ASSERT_TRUE(eventually([&] { return asked() == 1; }));
  activate(target.window());

  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"the answer hotkey",
       [&] {
         x_.press({"Control_L", "Shift_L", "space"});
       }},
      {"the overlay-toggle hotkey twice",
       [&] {
         x_.press({"Control_L", "Shift_L", "o"});
         ASSERT_TRUE(eventually([&] { return !viewable(overlay_); }));
         x_.press({"Control_L", "Shift_L", "o"});
       }},
      {"overlay_toggle twice",
       [&] {
         EXPECT_EQ(call("overlay_toggle"), kNull);
         ASSERT_TRUE(eventually([&] { return !viewable(overlay_); }));
         EXPECT_EQ(call("overlay_toggle"), kNull);
       }},
      {"overlay_show", [&] { EXPECT_EQ(call("overlay_show"), kNull); }},
  };
  for (const auto& [way, show] : ways) {
    SCOPED_TRACE(way);
    ASSERT_NO_FATAL_FAILURE(show());
    ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
    ASSERT_NO_FATAL_FAILURE(type_into(target, "def"));
  }

  // The chat action again closes the open box: the keyboard goes back.
  x_.press({"Control_L", "Alt_L", "k"});
  ASSERT_TRUE(box_closed());
  ASSERT_NO_FATAL_FAILURE(type_into(target, "ghi"));
  // And opened once more, Escape closes it.
  x_.press({"Control_L", "Alt_L", "k"});
  ASSERT_TRUE(box_open());
  ASSERT_TRUE(eventually([&] { return input_focus() == overlay_; }));
  x_.press({"Escape"});
  ASSERT_TRUE(box_closed());
  ASSERT_NO_FATAL_FAILURE(type_into(target, "xyz"));
  EXPECT_EQ(asked(), 1);
}

// The window manager frames the overlay anew whenever it comes back to the screen: after a
// capture took it away, after a hide and a show, after a restart with click-through stored on,
// and after the hotkey turned it off and on again.
TEST_F(TOLM_OVERLAY_TEST, ClicksOnTheOverlayReachTheWindowBelowWhileClickThroughIsOn) {
  const unsigned long below = x_.open_window("below", 0, 0, 1280, 1024);
  ASSERT_TRUE(eventually([&] { return viewable(below); }));
  activate(below);
  EXPECT_EQ(call("overlay_click_through_set", {{"on", true}}), kNull);
  EXPECT_EQ(call("overlay_toggle"), kNull);
  ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));

  std::unique_ptr<Child> compositor;
  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"shown", [] {}},
      {"a capture", [&] { EXPECT_TRUE(call("solve_screen_png").contains("ok")); }},
      {"hidden and shown",
       [&] {
         EXPECT_EQ(call("overlay_toggle"), kNull);
         ASSERT_TRUE(eventually([&] { return !viewable(overlay_); }));
         EXPECT_EQ(call("overlay_toggle"), kNull);
       }},
      {"a restart",
       [&] {
         ASSERT_NO_FATAL_FAILURE(restart());
         // The new main window may be placed beneath the overlay, where its clicks then go.
         activate(below);
         EXPECT_EQ(call("overlay_click_through_get"), (Json{{"ok", true}}));
         EXPECT_EQ(call("overlay_toggle"), kNull);
       }},
      {"a compositing manager started, hidden and shown",
       [&] {
         compositor = std::make_unique<Child>(std::vector<std::string>{"xcompmgr"});
         EXPECT_EQ(call("overlay_toggle"), kNull);
         ASSERT_TRUE(eventually([&] { return !viewable(overlay_); }));
         EXPECT_EQ(call("overlay_toggle"), kNull);
       }},
      {"the hotkey off and on",
       [&] {
         x_.press({"Control_L", "Alt_L", "c"});
         ASSERT_TRUE(eventually([&] {
           return call("overlay_click_through_get") == Json{{"ok", false}};
         }));
         x_.press({"Control_L", "Alt_L", "c"});
         ASSERT_TRUE(eventually([&] {
           return call("overlay_click_through_get") == Json{{"ok", true}};
         }));
       }},
  };
  int presses = 0;
  for (const auto& [way, again] : ways) {
    SCOPED_TRACE(way);
    ASSERT_NO_FATAL_FAILURE(again());
    ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
    ASSERT_NO_FATAL_FAILURE(count_clicks());
    // Where the overlay lies over the window below (a tiling window manager gives the main
    // window, started anew, a part of the screen).
    const Rect r = geometry(overlay_), b = geometry(below);
    const int left = std::max(r.x, b.x), right = std::min(r.x + r.width, b.x + b.width);
    const int top = std::max(r.y, b.y), bottom = std::min(r.y + r.height, b.y + b.height);
    ASSERT_TRUE(left < right && top < bottom) << "the overlay is not over the window below";
    capture("xdotool mousemove " + std::to_string((left + right) / 2) + " " +
            std::to_string((top + bottom) / 2) + " click 1");
    EXPECT_TRUE(eventually([&] { return x_.presses(below) == presses + 1; }, 10s))
        << x_.presses(below);
    presses = x_.presses(below);
    EXPECT_EQ(clicks(), 0);
  }
}

// Where the user moved the overlay is where it is after the next start, exactly: a window
// manager that puts the window's content where its frame was asked to go (i3) must not move it
// a frame's width at every start.
TEST_F(TOLM_OVERLAY_TEST, TheOverlayComesBackWhereTheUserLeftIt) {
  EXPECT_EQ(call("overlay_toggle"), kNull);
  ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
  capture("xdotool windowmove " + std::to_string(overlay_) + " 300 200");
  ASSERT_TRUE(eventually([&] { return geometry(overlay_).x >= 300; }));
  ASSERT_TRUE(place_saved());
  const Rect left = geometry(overlay_);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(call("overlay_toggle"), kNull);
    ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
    EXPECT_TRUE(eventually(
        [&] {
          const Rect r = geometry(overlay_);
          return r.x == left.x && r.y == left.y;
        },
        10s))
        << geometry(overlay_).x << "," << geometry(overlay_).y << " left at " << left.x << ","
        << left.y;
  }
}

}  // namespace
}  // namespace tolm::test::desktop

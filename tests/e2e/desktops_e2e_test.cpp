// The program's windows on an openbox desktop with several desktops, as people keep the call,
// the browser with the problem and Tolm on different ones: the overlay and the main window come
// to the desktop the user is on, and what the program says is visible is what is on the screen.
// Without a compositing manager the region picker's still of the screen holds none of the
// program's own windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/program_windows.h"

namespace tolm::test::desktop {
namespace {

using json::Json;

const Json kNull = {{"ok", nullptr}};

class DesktopsTest : public ProgramWindows {
 protected:
  void switch_to(long desktop) {
    capture("xdotool set_desktop " + std::to_string(desktop));
    ASSERT_TRUE(eventually([&] { return current_desktop() == desktop; }));
  }
  // On the screen where the user is, and said to be so.
  bool shown_here(unsigned long id, const std::string& label) {
    return viewable(id) && desktop_of(id) == current_desktop() && reported_visible(label);
  }
};

TEST_F(DesktopsTest, TheOverlayIsShownOnTheDesktopTheUserIsOn) {
  EXPECT_EQ(call("overlay_toggle"), kNull);
  ASSERT_TRUE(eventually([&] { return shown_here(overlay_, "overlay"); }));

  // Left behind on the first desktop: not on the screen, and not said to be.
  ASSERT_NO_FATAL_FAILURE(switch_to(1));
  EXPECT_TRUE(eventually([&] { return !viewable(overlay_); }));
  EXPECT_FALSE(reported_visible("overlay"));

  // The answer hotkey shows it here, where the answer is written.
  x_.press({"Control_L", "Shift_L", "space"});
  EXPECT_TRUE(eventually([&] { return shown_here(overlay_, "overlay"); }))
      << "desktop " << desktop_of(overlay_).value_or(-1);

  // The toggle shows it here rather than hiding it where it was, and then hides it.
  ASSERT_NO_FATAL_FAILURE(switch_to(2));
  EXPECT_FALSE(reported_visible("overlay"));
  EXPECT_EQ(call("overlay_toggle"), kNull);
  EXPECT_TRUE(eventually([&] { return shown_here(overlay_, "overlay"); }))
      << "desktop " << desktop_of(overlay_).value_or(-1);
  x_.press({"Control_L", "Shift_L", "o"});
  EXPECT_TRUE(eventually([&] { return !viewable(overlay_) && !reported_visible("overlay"); }));

  // Shown again after it was hidden, it comes here too, not to the main window's desktop; so
  // does the region picker, made anew.
  ASSERT_NO_FATAL_FAILURE(switch_to(3));
  x_.press({"Control_L", "Shift_L", "o"});
  EXPECT_TRUE(eventually([&] { return shown_here(overlay_, "overlay"); }))
      << "desktop " << desktop_of(overlay_).value_or(-1);
  EXPECT_EQ(desktop_of(main_), 0);
  x_.press({"Control_L", "Shift_L", "r"});
  const unsigned long picker = shown_picker();
  ASSERT_NE(picker, 0u);
  EXPECT_EQ(desktop_of(picker), 3);
}

TEST_F(DesktopsTest, TheMainWindowComesToTheDesktopTheUserIsOnRestoredAndFocused) {
  // Minimised on the first desktop; a later start from another one.
  capture("xdotool windowminimize " + std::to_string(main_));
  ASSERT_TRUE(eventually([&] { return !viewable(main_); }));
  ASSERT_NO_FATAL_FAILURE(switch_to(1));
  Child second({TOLM_TEST_HOST}, {"TOLM_TEST_CONTROL=" + host_->path + "-unused"});
  ASSERT_EQ(second.wait_exit(30s), 0);
  EXPECT_TRUE(eventually([&] { return shown_here(main_, "main"); }))
      << "desktop " << desktop_of(main_).value_or(-1);
  EXPECT_TRUE(eventually([&] { return x_.active_window() == main_; }))
      << "active: " << x_.active_window();

  // Panic-hide with nothing of the program on this desktop brings the main window here.
  ASSERT_NO_FATAL_FAILURE(switch_to(2));
  x_.press({"Control_L", "Shift_L", "h"});
  EXPECT_TRUE(eventually([&] { return shown_here(main_, "main"); }))
      << "desktop " << desktop_of(main_).value_or(-1);
  EXPECT_TRUE(eventually([&] { return x_.active_window() == main_; }));
}

// Without a compositing manager the picker shows a still of the screen, and a selection is cut
// from it: over the overlay it reads what lies beneath (as with a compositor, where the overlay
// leaves for the capture), over the main window the ground it is painted over with, as in every
// capture; never the program's own labels.
TEST_F(DesktopsTest, APickersStillHoldsNoneOfTheProgramsWindows) {
  const Rgb red{0xc8, 0x3c, 0x28};
  // The main window on the left, the block with the problem on the right, clear of each other
  // (a capture paints over the main window's place whatever lies above it).
  capture("xdotool windowmove " + std::to_string(main_) + " 0 0");
  ASSERT_TRUE(eventually([&] { return geometry(main_).x < 40; }));
  const unsigned long block = x_.open_window("block", 520, 150, 740, 720, 0xc83c28);
  EXPECT_EQ(call("overlay_show"), kNull);
  ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
  // Over the middle of the block.
  capture("xdotool windowmove " + std::to_string(overlay_) + " 640 300");
  ASSERT_TRUE(eventually([&] { return geometry(overlay_).y == 300; }));
  const Rect over = geometry(overlay_);
  const Rect under = geometry(block);
  ASSERT_TRUE(over.x >= under.x && over.y >= under.y &&
              over.x + over.width <= under.x + under.width &&
              over.y + over.height <= under.y + under.height)
      << "the overlay at " << over.x << "," << over.y << " is not over the block";

  EXPECT_EQ(call("region_select"), kNull);
  ASSERT_NE(shown_picker(), 0u);
  const Json region =
      select(over.x + 20, over.y + 20, over.x + over.width - 20, over.y + over.height - 20);
  ASSERT_TRUE(region.is_object()) << region;
  ASSERT_TRUE(eventually([&] { return xid("region") == 0; }));
  // Back once the picker has gone.
  EXPECT_TRUE(eventually([&] { return viewable(overlay_); }));
  const Picture read = picture_of(call("solve_screen_png", {{"region", region}})["ok"]);
  ASSERT_EQ(read.width, over.width - 40);
  int off = 0;
  for (int y = 0; y < read.height; ++y)
    for (int x = 0; x < read.width; ++x) off += !near(read.at(x, y), red, 2);
  EXPECT_EQ(off, 0) << "pixels of the selection over the overlay that are not the block's";

  // The main window, painted over: one colour.
  capture("xdotool windowactivate --sync " + std::to_string(main_));
  const Rect m = geometry(main_);
  EXPECT_EQ(call("region_select"), kNull);
  ASSERT_NE(shown_picker(), 0u);
  const Json inside = select(m.x + 10, m.y + 10, m.x + m.width - 10, m.y + m.height - 10);
  ASSERT_TRUE(inside.is_object()) << inside;
  ASSERT_TRUE(eventually([&] { return xid("region") == 0; }));
  const Picture ground = picture_of(call("solve_screen_png", {{"region", inside}})["ok"]);
  ASSERT_GT(ground.width, 0);
  int other = 0;
  for (int y = 0; y < ground.height; ++y)
    for (int x = 0; x < ground.width; ++x) other += ground.at(x, y) != ground.at(0, 0);
  EXPECT_EQ(other, 0) << "pixels of the selection over the main window unlike its ground";
}

// A capture paints over the program's own windows, but only what they show: the browser with
// the problem, lying above the main window, is read as it is.
TEST_F(DesktopsTest, ACaptureLeavesAWindowAboveTheMainWindowAsItIs) {
  const Rgb red{0xc8, 0x3c, 0x28};
  const Rect m = geometry(main_);
  const unsigned long block =
      x_.open_window("block", m.x + m.width / 2, m.y + 40, 400, 300, 0xc83c28);
  capture("xdotool windowactivate --sync " + std::to_string(block));
  ASSERT_TRUE(eventually([&] { return x_.active_window() == block; }));
  const Rect b = geometry(block);
  // Across the main window's right half, all of it under the block.
  const Json region = {
      {"x", b.x + 10}, {"y", b.y + 10}, {"w", m.x + m.width - b.x - 20}, {"h", b.height - 20}};
  const Picture read = picture_of(call("solve_screen_png", {{"region", region}})["ok"]);
  ASSERT_GT(read.width, 0);
  int off = 0;
  for (int y = 0; y < read.height; ++y)
    for (int x = 0; x < read.width; ++x) off += !near(read.at(x, y), red, 2);
  EXPECT_EQ(off, 0) << "pixels of the block above the main window painted over";
}

// A main window that is not on the screen (minimised, or on another desktop) leaves nothing out
// of a capture, with or without a compositing manager, nor out of the picker's still: what the
// user sees where it was (here a block that lay beneath it) is read.
TEST_F(DesktopsTest, AMainWindowOffTheScreenLeavesItsPlaceToBeRead) {
  const Rgb red{0xc8, 0x3c, 0x28};
  const Rect m = geometry(main_);
  const unsigned long block = x_.open_window("block", m.x, m.y, m.width, m.height, 0xc83c28);
  ASSERT_TRUE(eventually([&] { return viewable(block); }));
  const Rect b = geometry(block);
  // The window manager's frame around the main window.
  const std::string tree = capture("xwininfo -children -id " + std::to_string(main_));
  const auto parent = tree.find("Parent window id: ");
  ASSERT_NE(parent, std::string::npos) << tree;
  const std::string frame = std::to_string(std::strtoul(tree.c_str() + parent + 18, nullptr, 16));
  const int x0 = std::max(m.x, b.x) + 10, y0 = std::max(m.y, b.y) + 10;
  const int x1 = std::min(m.x + m.width, b.x + b.width) - 10;
  const int y1 = std::min(m.y + m.height, b.y + b.height) - 10;
  ASSERT_GT(x1 - x0, 100) << "the block does not lie under the main window";
  ASSERT_GT(y1 - y0, 100) << "the block does not lie under the main window";
  const Json region = {{"x", x0}, {"y", y0}, {"w", x1 - x0}, {"h", y1 - y0}};
  const auto not_red = [&](const Picture& read) {
    if (read.width != x1 - x0 || read.height != y1 - y0) return -1;
    int off = 0;
    for (int y = 0; y < read.height; ++y)
      for (int x = 0; x < read.width; ++x) off += !near(read.at(x, y), red, 2);
    return off;
  };

  struct Case {
    const char* name;
    bool compositor;
    bool other_desktop;
  };
  for (const Case& c : {Case{"minimised, with a compositor", true, false},
                        Case{"on another desktop", false, true}, Case{"minimised", false, false}}) {
    SCOPED_TRACE(c.name);
    // The main window above the block, then out of sight.
    capture("xdotool windowactivate --sync " + std::to_string(main_));
    ASSERT_TRUE(eventually([&] { return x_.active_window() == main_; }));
    std::unique_ptr<Child> compositor;
    if (c.compositor) compositor = std::make_unique<Child>(std::vector<std::string>{"xcompmgr"});
    if (c.other_desktop) {
      // The block comes along to the user's desktop; the main window stays behind.
      ASSERT_NO_FATAL_FAILURE(switch_to(1));
      capture("xdotool set_desktop_for_window " + std::to_string(block) + " 1");
      ASSERT_TRUE(eventually([&] { return viewable(block) && desktop_of(block) == 1; }));
    } else {
      capture("xdotool windowminimize " + std::to_string(main_));
    }
    // Its frame too, which openbox keeps on the screen for its minimise animation.
    ASSERT_TRUE(eventually([&] { return !viewable(main_) && !is_viewable(frame); }));
    // The screen shows the block there, whatever a capture makes of it.
    ASSERT_TRUE(eventually([&] {
      const solve::ScreenCapture shown = screen({x0, y0, x1 - x0, y1 - y0});
      for (std::uint32_t y = 0; y < shown.height; y += 4)
        for (std::uint32_t x = 0; x < shown.width; x += 4)
          if (!near(rgb_at(shown, x, y), red, 2)) return false;
      return shown.width > 0;
    }));
    EXPECT_EQ(not_red(picture_of(call("solve_screen_png", {{"region", region}})["ok"])), 0)
        << "pixels of the block where the main window was, painted over";
    if (!c.compositor && !c.other_desktop) {
      // The picker's still too (last: a region is read from the still for a while after).
      EXPECT_EQ(call("region_select"), kNull);
      ASSERT_NE(shown_picker(), 0u);
      const Json selected = select(x0, y0, x1, y1);
      ASSERT_TRUE(selected.is_object()) << selected;
      ASSERT_TRUE(eventually([&] { return xid("region") == 0; }));
      EXPECT_EQ(not_red(picture_of(call("solve_screen_png", {{"region", selected}})["ok"])), 0)
          << "pixels of the block where the main window was, painted over in the still";
    }
    // Back as it was.
    if (c.other_desktop) {
      capture("xdotool set_desktop_for_window " + std::to_string(block) + " 0");
      ASSERT_NO_FATAL_FAILURE(switch_to(0));
    } else {
      capture("xdotool windowactivate --sync " + std::to_string(main_));
    }
    ASSERT_TRUE(eventually([&] { return viewable(main_); }));
  }
}

// Busy loops on every processor and as many again, each ended after `limit` at the latest.
class Load {
 public:
  explicit Load(std::chrono::seconds limit) {
    const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      loops_.push_back(std::make_unique<Child>(std::vector<std::string>{
          "timeout", std::to_string(limit.count()), "sh", "-c", "while :; do :; done"}));
  }

 private:
  std::vector<std::unique_ptr<Child>> loops_;
};

// Every colour a point of the screen shows, in turn, from its start until it is stopped.
class Watch {
 public:
  explicit Watch(const Rect& spot)
      : sampler_([this, spot](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const Rgb got = rgb_at(screen(spot), 0, 0);
            // A failed copy shows nothing.
            if (got[0] >= 0) {
              std::lock_guard lock(mutex_);
              if (seen_.empty() || seen_.back() != got) seen_.push_back(got);
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}

  std::vector<Rgb> stop() {
    sampler_.request_stop();
    sampler_.join();
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Rgb> seen_;
  std::jthread sampler_;
};

std::string colours(const std::vector<Rgb>& seen) {
  std::string out;
  for (const Rgb& c : seen)
    out += (out.empty() ? "" : " -> ") + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," +
           std::to_string(c[2]);
  return out;
}

// On a busy machine the picker opened with a click on the main window's Region button lies on
// the screen as it was (under its veil) from the moment it maps: never on black, nor on a page's
// ground of its own before its still is drawn.
TEST_F(DesktopsTest, APickerOpenedFromTheRegionButtonOnABusyMachineShowsTheScreen) {
  const Rgb red{0xc8, 0x3c, 0x28};
  const Rect m = geometry(main_);
  // Beside the main window, where the still shows it as it is.
  const int bx = m.x > 300 ? 20 : m.x + m.width + 20;
  const unsigned long block = x_.open_window("block", bx, 200, 240, 300, 0xc83c28);
  ASSERT_TRUE(eventually([&] { return viewable(block); }));
  const Rect b = geometry(block);
  const Rect spot{b.x + b.width / 2, b.y + b.height / 2, 1, 1};
  ASSERT_TRUE(eventually([&] { return near(rgb_at(screen(spot), 0, 0), red, 2); }));
  capture("xdotool windowactivate --sync " + std::to_string(main_));
  ASSERT_TRUE(eventually([&] { return x_.active_window() == main_; }));
  // The button's middle on the screen.
  const Json at = control_->js("main",
                               "const b = document.querySelector("
                               "'button[data-action=\"solve-region\"]');\n"
                               "if (!b) return null; b.scrollIntoView({block: 'center'});\n"
                               "const r = b.getBoundingClientRect();\n"
                               "return [r.left + r.width / 2, r.top + r.height / 2]"
                               ".map((v) => Math.round(v * devicePixelRatio));");
  ASSERT_TRUE(at["ok"].is_array()) << at;
  const Rect client = geometry(main_);
  const std::string button = std::to_string(client.x + at["ok"][0].get<int>()) + " " +
                             std::to_string(client.y + at["ok"][1].get<int>());

  // Black at a quarter over the block, as a compositor would show it.
  const Rgb veiled{red[0] * 3 / 4, red[1] * 3 / 4, red[2] * 3 / 4};
  // Each round right after the last picker went, as a user tries again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Load load(60s);
    Watch watch(spot);
    capture("xdotool mousemove " + button + " click 1", 30s);
    const unsigned long picker = shown_picker();
    ASSERT_NE(picker, 0u);
    // The still beneath its veil in the end; and nothing but the screen, veiled or not, before.
    Rgb got{};
    EXPECT_TRUE(eventually([&] { return near(got = rgb_at(screen(spot), 0, 0), veiled, 3); }))
        << "seen " << got[0] << "," << got[1] << "," << got[2];
    const std::vector<Rgb> seen = watch.stop();
    EXPECT_TRUE(std::ranges::all_of(
        seen, [&](const Rgb& c) { return near(c, red, 2) || near(c, veiled, 3); }))
        << "seen in turn: " << colours(seen);
    capture("xdotool key Escape");
    ASSERT_TRUE(eventually([&] { return xid("region") == 0; }));
  }
}

}  // namespace
}  // namespace tolm::test::desktop

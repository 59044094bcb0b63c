// The program's window commands and its main window's life out of sight, on a real X server with
// a window manager: what they do shows in the window states, in where clicks land, in the focus
// requests the window manager receives, and in the pages that keep running.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "solve/capture.h"
#include "solve/screen_text.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/fake_watcher.h"
#include "tests/e2e/program_windows.h"
#include "tests/e2e/x_client.h"
#include "tests/support/screen/screen_fixture.h"

namespace tolm::test::desktop {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const Json kNull = {{"ok", nullptr}};
constexpr const char* kNoText = "No text on the clipboard — copy the problem first.";

bool skips_taskbar(unsigned long xid) {
  return capture("xprop -id " + std::to_string(xid) + " _NET_WM_STATE")
             .find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
}

// A button 1 click at a point of the screen, through the X test extension as a user's would be.
void click_at(int x, int y) {
  capture("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

constexpr Rgb kBlack{0, 0, 0};

// How many pixels of `shot` are not `colour`, give or take two steps.
int unlike(const solve::ScreenCapture& shot, const Rgb& colour) {
  int n = 0;
  for (std::uint32_t y = 0; y < shot.height; ++y)
    for (std::uint32_t x = 0; x < shot.width; ++x) n += !near(rgb_at(shot, x, y), colour, 2);
  return n;
}

// Whether some pixel of `shot` is near white: white text is drawn there.
bool has_white(const solve::ScreenCapture& shot) {
  for (std::uint32_t y = 0; y < shot.height; ++y)
    for (std::uint32_t x = 0; x < shot.width; ++x)
      if (near(rgb_at(shot, x, y), {255, 255, 255}, 40)) return true;
  return false;
}

// A picture kept with the test's output, for a person to look at.
void keep(const std::string& name, const solve::ScreenCapture& shot) {
  auto png = solve::encode_png(shot);
  if (!png) return;
  const fs::path dir = TOLM_TEST_OUTPUT;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream(dir / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
}

// The program's windows with a tray to close the main window to: without one, closing ends the
// program. The tray is up before the program starts.
class WindowCommandsTest : public ProgramWindows {
 protected:
  bool tray_shown() {
    return eventually([&] { return watcher_.host_asked() > 0; });
  }

  FakeWatcher watcher_;
};

TEST_F(WindowCommandsTest, OverlayToggleMapsAndUnmapsTheOverlayWithoutTakingTheFocus) {
  const auto named = windows_named("Tolm Overlay");
  ASSERT_EQ(named, (std::vector<std::string>{std::to_string(overlay_)}));
  ASSERT_FALSE(viewable(overlay_));

  EXPECT_EQ(call("overlay_toggle"), kNull);
  EXPECT_TRUE(eventually([&] { return viewable(overlay_); }));
  EXPECT_EQ(x_.active_window(), main_);

  EXPECT_EQ(call("overlay_toggle"), kNull);
  EXPECT_TRUE(eventually([&] { return !viewable(overlay_); }));

  // overlay_show shows a hidden overlay and leaves a shown one as it is.
  EXPECT_EQ(call("overlay_show"), kNull);
  EXPECT_TRUE(eventually([&] { return viewable(overlay_); }));
  EXPECT_EQ(call("overlay_show"), kNull);
  EXPECT_EQ(call("overlay_toggle"), kNull);
  EXPECT_TRUE(eventually([&] { return !viewable(overlay_); }));
  EXPECT_EQ(x_.active_window(), main_);
}

TEST_F(WindowCommandsTest, TaskbarHideSetsTheWindowStateAndHoldsAcrossARestart) {
  ASSERT_FALSE(skips_taskbar(main_));
  EXPECT_EQ(call("taskbar_hide_set", {{"on", true}}), kNull);
  EXPECT_TRUE(eventually([&] { return skips_taskbar(main_); }));
  EXPECT_EQ(call("taskbar_hide_get"), (Json{{"ok", true}}));

  // Set-up applies the stored flag to the new main window.
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_TRUE(eventually([&] { return skips_taskbar(main_); }));
  EXPECT_EQ(call("taskbar_hide_get"), (Json{{"ok", true}}));

  EXPECT_EQ(call("taskbar_hide_set", {{"on", false}}), kNull);
  EXPECT_TRUE(eventually([&] { return !skips_taskbar(main_); }));
  EXPECT_EQ(call("taskbar_hide_get"), (Json{{"ok", false}}));
}

TEST_F(WindowCommandsTest, ClickThroughLetsClicksAtTheOverlayReachTheWindowBelow) {
  // Another program's window fills the screen under the overlay, as the user's editor would.
  const unsigned long below = x_.open_window("below", 0, 0, 1280, 1024);
  capture("xdotool windowactivate --sync " + std::to_string(below));
  ASSERT_TRUE(eventually([&] { return x_.active_window() == below; }));
  EXPECT_EQ(call("overlay_toggle"), kNull);
  ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
  ASSERT_NO_FATAL_FAILURE(count_clicks("overlay"));
  const Rect r = geometry(overlay_);
  ASSERT_GT(r.width, 0);
  const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;

  click_at(cx, cy);
  EXPECT_TRUE(eventually([&] { return clicks("overlay") == 1; })) << clicks("overlay");
  EXPECT_EQ(x_.presses(below), 0);

  EXPECT_EQ(call("overlay_click_through_set", {{"on", true}}), kNull);
  EXPECT_EQ(call("overlay_click_through_get"), (Json{{"ok", true}}));
  click_at(cx + 1, cy);
  EXPECT_TRUE(eventually([&] { return x_.presses(below) == 1; })) << x_.presses(below);
  EXPECT_TRUE(viewable(overlay_));  // still there, only not in the way

  EXPECT_EQ(call("overlay_click_through_set", {{"on", false}}), kNull);
  click_at(cx + 2, cy);
  EXPECT_TRUE(eventually([&] { return clicks("overlay") == 2; })) << clicks("overlay");
  EXPECT_EQ(x_.presses(below), 1);
  EXPECT_EQ(call("overlay_click_through_get"), (Json{{"ok", false}}));
}

// A quick tap on the overlay's header (a press and its release at once) is a tap: it starts no
// window move. Were one going on, the window manager would hold the pointer: the overlay would
// follow it, and a click on the main window would end the move instead of reaching the page. A
// press held there moves the overlay until its release.
TEST_F(WindowCommandsTest, ATapOnTheOverlaysHeaderStartsNoWindowMove) {
  EXPECT_EQ(call("overlay_toggle"), kNull);
  ASSERT_TRUE(eventually([&] { return viewable(overlay_); }));
  // A point of the header that is no button, in the window's pixels; the page tells whether the
  // pointer is over its header and counts the move requests that have been answered.
  auto r = control_->js(
      "overlay",
      "const bar = document.querySelector('.overlay-bar').getBoundingClientRect();\n"
      "const y = bar.top + bar.height / 2;\n"
      "let x = bar.left + bar.width / 2;\n"
      "while (x > bar.left && document.elementFromPoint(x, y)?.closest('button')) x -= 4;\n"
      "window.__over = false;\n"
      "addEventListener('mousemove', (e) => {\n"
      "  window.__over = !!e.target.closest?.('.overlay-bar') && !e.target.closest('button');\n"
      "}, true);\n"
      "const handler = window.webkit.messageHandlers.tolm;\n"
      "const post = handler.postMessage.bind(handler);\n"
      "window.__moves = 0;\n"
      "handler.postMessage = (m) => {\n"
      "  const reply = post(m);\n"
      "  if (m.cmd === 'plugin:window|start_dragging') reply.then(() => window.__moves++);\n"
      "  return reply;\n"
      "};\n"
      "return [Math.round(x * devicePixelRatio), Math.round(y * devicePixelRatio)];");
  ASSERT_TRUE(r["ok"].is_array()) << r;
  auto moves = [&] {
    return control_->js("overlay", "return window.__moves;").value("ok", Json(-1));
  };
  // The window manager may still be placing the overlay: the point is taken once the page has
  // the pointer over its header.
  Rect before;
  int x = 0, y = 0;
  ASSERT_TRUE(eventually([&] {
    before = geometry(overlay_);
    x = before.x + r["ok"][0].get<int>(), y = before.y + r["ok"][1].get<int>();
    capture("xdotool mousemove " + std::to_string(x - 1) + " " + std::to_string(y) + " mousemove " +
            std::to_string(x) + " " + std::to_string(y));
    return control_->js("overlay", "return window.__over;").value("ok", Json(false)) == true;
  }));
  for (int tap = 1; tap <= 3; ++tap) {
    capture("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    if (!eventually([&] { return moves() == tap; }, 15s)) {
      ADD_FAILURE() << "tap " << tap << " did not reach the page (" << moves()
                    << " did): a window move holds the pointer";
      break;
    }
  }

  // A point of the main window away from the overlay.
  const Rect main = geometry(main_);
  const int mx = main.x + 30, my = main.y + main.height - 30;
  ASSERT_TRUE(mx < before.x || mx >= before.x + before.width || my < before.y ||
              my >= before.y + before.height);
  ASSERT_NO_FATAL_FAILURE(count_clicks("main"));
  capture("xdotool mousemove " + std::to_string(mx) + " " + std::to_string(my) +
          " sleep 0.2 mousemove_relative -- 25 -25 sleep 0.3");
  const Rect after = geometry(overlay_);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  click_at(mx, my);
  EXPECT_TRUE(eventually([&] { return clicks("main") == 1; })) << clicks("main");

  // A press held on the header still moves the overlay, until its release.
  capture("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
  ASSERT_TRUE(eventually([&] { return moves() == 4; })) << moves();
  capture("xdotool mousemove_relative -- 60 40 sleep 0.2 mousemove_relative -- 20 10");
  EXPECT_TRUE(eventually([&] {
    const Rect moved = geometry(overlay_);
    return moved.x == before.x + 80 && moved.y == before.y + 50;
  })) << geometry(overlay_).x
      << "," << geometry(overlay_).y;
  capture("xdotool mouseup 1 sleep 0.2 mousemove_relative -- 30 30 sleep 0.3");
  const Rect released = geometry(overlay_);
  EXPECT_EQ(released.x, before.x + 80);
  EXPECT_EQ(released.y, before.y + 50);
}

TEST_F(WindowCommandsTest, ClosedMainWindowHidesAndItsPageRunsOn) {
  ASSERT_TRUE(tray_shown());
  x_.request_close(main_);
  ASSERT_TRUE(eventually([&] { return !viewable(main_); }));
  // Hidden, not gone: the same window and the same page.
  EXPECT_EQ(xid("main"), main_);
  EXPECT_EQ(windows()[0].value("visible", true), false) << windows();
  EXPECT_EQ(control_->js("main", "return document.hidden;")["ok"], true);

  // Events reach it.
  ASSERT_EQ(control_->request({{"op", "emit"},
                               {"event", "hidden-ping"},
                               {"payload", {{"n", 7}}},
                               {"target", "main"}})["ok"],
            nullptr);
  auto got = control_->request(
      {{"op", "wait_event"}, {"label", "main"}, {"event", "hidden-ping"}, {"limit_ms", 30000}},
      40s);
  EXPECT_EQ(got.value("ok", Json()),
            (Json{{"event", "hidden-ping"}, {"payload", {{"n", 7}}}, {"target", "main"}}))
      << got;

  // Its timers run: a chain of timeouts and an interval, as the page's own waits use them.
  auto r = control_->js("main",
                        "for (let i = 0; i < 5; i++) await new Promise(r => setTimeout(r, 50));\n"
                        "window.__ticks = 0;\n"
                        "setInterval(() => window.__ticks++, 20);\n"
                        "return document.hidden;");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_TRUE(eventually(
      [&] { return control_->js("main", "return window.__ticks >= 10;")["ok"] == true; }));
  // And it still calls commands.
  EXPECT_EQ(call("overlay_click_through_get"), (Json{{"ok", false}}));
}

// A second start shows the hidden main window again and asks the window manager for the focus
// with the server's time of now, so that a window manager that weighs focus requests against
// the user's last input (here in another program) grants it.
TEST_F(WindowCommandsTest, SecondStartBringsTheHiddenMainWindowBackWithTheFocus) {
  ASSERT_TRUE(tray_shown());
  x_.request_close(main_);
  ASSERT_TRUE(eventually([&] { return !viewable(main_); }));
  const unsigned long other = x_.open_window("other", 40, 40, 300, 200);
  capture("xdotool windowactivate --sync " + std::to_string(other));
  ASSERT_TRUE(eventually([&] { return x_.active_window() == other; }));
  const Rect r = geometry(other);
  click_at(r.x + 20, r.y + 20);
  ASSERT_TRUE(eventually([&] { return x_.presses(other) == 1; }));

  const unsigned long asked_at = x_.server_time();
  Child second({TOLM_TEST_HOST}, {"TOLM_TEST_CONTROL=" + host_->path + "-unused"});
  ASSERT_EQ(second.wait_exit(30s), 0);
  EXPECT_TRUE(eventually([&] { return viewable(main_); }));
  EXPECT_TRUE(eventually([&] { return x_.active_window() == main_; }))
      << "active: " << x_.active_window();
  bool fresh = false;
  std::string seen;
  for (const auto& f : x_.focus_requests()) {
    if (f.window != main_) continue;
    seen += std::to_string(f.time) + " ";
    fresh = fresh || (f.source == 1 && f.time >= asked_at);
  }
  EXPECT_TRUE(fresh) << "asked at " << asked_at << ", focus requests at: " << seen;
  EXPECT_EQ(windows_named("Tolm").size(), 1u);
}

TEST_F(WindowCommandsTest, ClipboardTextAnswersWhatXclipHolds) {
  // Before anyone copied anything.
  EXPECT_EQ(call("clipboard_text"), (Json{{"err", kNoText}}));

  struct Case {
    const char* name;
    std::string bytes;
    const char* target;
    Json want;
  };
  const std::vector<Case> cases = {
      {"text",
       "héllo wörld\n  line 2 → end",
       "UTF8_STRING",
       {{"ok", "héllo wörld\n  line 2 → end"}}},
      {"empty text", "", "UTF8_STRING", {{"ok", ""}}},
      {"cut at NUL", std::string("abc\0def", 7), "UTF8_STRING", {{"ok", "abc"}}},
      {"invalid UTF-8",
       "a\xff"
       "b",
       "UTF8_STRING",
       {{"ok", "a\uFFFDb"}}},
      {"plain string", "plain", "STRING", {{"ok", "plain"}}},
      {"image only", "\x89PNG\r\n\x1a\n", "image/png", {{"err", kNoText}}},
  };
  const fs::path file = fs::path(env("XDG_RUNTIME_DIR")) / "clip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(file, std::ios::binary);
      out << c.bytes;
    }
    // xclip keeps serving the clipboard in the background until someone else takes it over. It
    // returns before it owns the clipboard (its copy in the background sends the claim), and the
    // text cases share a target: only this case's own bytes show that the new copy serves.
    capture(std::string("xclip -selection clipboard -t ") + c.target + " -i " + file.string() +
            " >/dev/null");
    ASSERT_TRUE(eventually([&] {
      return capture("xclip -o -selection clipboard -t TARGETS").find(c.target) !=
                 std::string::npos &&
             capture(std::string("xclip -o -selection clipboard -t ") + c.target) == c.bytes;
    }));
    EXPECT_EQ(call("clipboard_text"), c.want);
  }
}

TEST_F(WindowCommandsTest, ASecondRegionSelectWhileThePickerIsOpenMakesNoSecondWindow) {
  ASSERT_EQ(xid("region"), 0u);
  EXPECT_EQ(call("region_select"), kNull);
  ASSERT_TRUE(eventually([&] { return xid("region") != 0; }));
  const unsigned long picker = xid("region");
  ASSERT_TRUE(eventually([&] { return viewable(picker); }));

  EXPECT_EQ(call("region_select"), kNull);
  int pickers = 0;
  for (const auto& w : windows()) pickers += w.value("label", "") == "region";
  EXPECT_EQ(pickers, 1) << windows();
  EXPECT_EQ(windows_named("Select region"), (std::vector<std::string>{std::to_string(picker)}));
  EXPECT_EQ(xid("region"), picker);
}
// However the picker opens, it takes the keyboard: Escape, typed as the user would, closes it.
TEST_F(WindowCommandsTest, ThePickerTakesTheKeyboardSoEscapeClosesIt) {
  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"region_select", [&] { EXPECT_EQ(call("region_select"), kNull); }},
      {"the Region button",
       [&] {
         auto r = control_->js("main",
                               "const b = document.querySelector("
                               "'button[data-action=\"solve-region\"]');\n"
                               "if (!b) return false; b.click(); return true;");
         EXPECT_EQ(r["ok"], true) << r;
       }},
      {"the solve-region hotkey", [&] { capture("xdotool key ctrl+shift+r"); }},
  };
  for (const auto& [way, open] : ways) {
    SCOPED_TRACE(way);
    capture("xdotool windowactivate --sync " + std::to_string(main_));
    ASSERT_TRUE(eventually([&] { return x_.active_window() == main_; }));
    open();
    ASSERT_NE(shown_picker(), 0u);
    capture("xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return xid("region") == 0; }));
    EXPECT_TRUE(windows_named("Select region").empty());
  }
}

// Panic-hide takes the open picker away with the other windows; brought back, by the hotkey or
// the Region button, it holds the keyboard again, so Escape (the first key it hears) closes it.
TEST_F(WindowCommandsTest, APickerBroughtBackAfterPanicHideTakesTheKeyboard) {
  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"the solve-region hotkey", [&] { capture("xdotool key ctrl+shift+r"); }},
      {"region_select", [&] { EXPECT_EQ(call("region_select"), kNull); }},
  };
  for (const auto& [way, bring_back] : ways) {
    SCOPED_TRACE(way);
    EXPECT_EQ(call("region_select"), kNull);
    const unsigned long picker = shown_picker();
    ASSERT_NE(picker, 0u);
    capture("xdotool key ctrl+shift+h");
    ASSERT_TRUE(eventually([&] { return !viewable(picker) && !viewable(main_); }));
    // Keys typed while the window manager has yet to move the focus off a window that went can
    // reach no one: a user's next key comes later than that.
    ASSERT_TRUE(eventually([&] { return input_focus() != picker; }));
    bring_back();
    // Made anew: another window in its place.
    ASSERT_TRUE(eventually([&] { return xid("region") != 0 && xid("region") != picker; }));
    const unsigned long again = shown_picker();
    ASSERT_NE(again, 0u);
    capture("xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return xid("region") == 0; }));
    ASSERT_TRUE(eventually([&] { return input_focus() != again; }));
    // Panic-hide again shows the main window.
    capture("xdotool key ctrl+shift+h");
    ASSERT_TRUE(eventually([&] { return viewable(main_); }));
  }
}

// Without a compositing manager nothing draws the screen behind the picker: it shows the screen
// as it was when it opened, under its veil, instead of black; and what the user selects there is
// what is read, though the screen beneath has changed since.
TEST_F(WindowCommandsTest,
       WithoutACompositorThePickerShowsTheScreenAsItWasAndItsSelectionIsReadFromIt) {
  const Rgb red{0xc8, 0x3c, 0x28};
  const unsigned long block = x_.open_window("block", 300, 200, 240, 160, 0xc83c28);
  ASSERT_TRUE(eventually([&] { return near(rgb_at(screen({420, 280, 1, 1}), 0, 0), red, 2); }));

  EXPECT_EQ(call("region_select"), kNull);
  const unsigned long picker = shown_picker();
  ASSERT_NE(picker, 0u);
  // Black at a quarter over the block, as a compositor would show it.
  const Rgb veiled{red[0] * 3 / 4, red[1] * 3 / 4, red[2] * 3 / 4};
  Rgb got = kBlack;
  EXPECT_TRUE(eventually([&] {
    return near(got = rgb_at(screen({420, 280, 1, 1}), 0, 0), veiled, 3);
  })) << "seen "
      << got[0] << "," << got[1] << "," << got[2];
  keep("picker-still", screen({280, 180, 280, 200}));

  x_.close_window(block);
  // Well inside the block's client area, below the title bar the window manager gave it.
  capture("xdotool mousemove 330 250 mousedown 1 mousemove 400 290 mousemove 470 330 mouseup 1");
  auto selected = control_->request(
      {{"op", "wait_event"}, {"label", "main"}, {"event", "region-selected"}, {"limit_ms", 30000}},
      40s);
  const Json region = selected.value("ok", Json::object()).value("payload", Json());
  ASSERT_TRUE(region.is_object()) << selected;
  EXPECT_EQ(std::vector<int>({region.value("x", -1), region.value("y", -1), region.value("w", -1),
                              region.value("h", -1)}),
            std::vector<int>({330, 250, 140, 80}))
      << region;
  ASSERT_TRUE(eventually([&] { return xid("region") == 0; }));
  ASSERT_FALSE(near(rgb_at(screen({420, 280, 1, 1}), 0, 0), red, 2));  // gone from the screen

  auto png = call("solve_screen_png", {{"region", region}});
  ASSERT_TRUE(png["ok"].is_string()) << png;
  std::vector<std::uint8_t> bytes, rgb;
  int width = 0, height = 0;
  ASSERT_TRUE(test::decode_base64(png["ok"].get<std::string>(), bytes));
  ASSERT_TRUE(test::decode_png(bytes, width, height, rgb));
  EXPECT_EQ(width, 140);
  EXPECT_EQ(height, 80);
  int off = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    off += !near({rgb[i], rgb[i + 1], rgb[i + 2]}, red, 2);
  EXPECT_EQ(off, 0) << "pixels of the selection that are not the block's";
}

// Without a compositing manager the X server shows the picker's colours as they are, so anything
// a repaint leaves of an earlier frame stays on the screen. The engine draws a transparent page
// on the GPU path, or in software where it has no GL (or is told not to composite). The picker
// lies on a still of the screen: a window of one colour beneath makes the veil one colour too.
TEST_F(WindowCommandsTest, WithoutACompositorThePickersHintLeavesNothingWhenTheFirstCornerIsSet) {
  struct Drawing {
    const char* name;
    std::vector<std::string> env;
  };
  const std::vector<Drawing> drawings = {
      {"gpu", {}},
      {"software", {"WEBKIT_DISABLE_COMPOSITING_MODE=1"}},
  };
  // Each sets the first corner away from the hint, then moves the pointer about.
  struct Way {
    const char* name;
    std::function<void(const Rect& window)> corner;
  };
  auto at = [](const Rect& w, int x_tenths, int y_tenths) {
    return std::to_string(w.x + w.width * x_tenths / 10) + " " +
           std::to_string(w.y + w.height * y_tenths / 10);
  };
  const std::vector<Way> ways = {
      {"mouse",
       [&](const Rect& w) {
         // A drag that stays above the hint.
         capture("xdotool mousemove " + at(w, 1, 1) + " mousedown 1 mousemove " + at(w, 3, 2) +
                 " mousemove " + at(w, 9, 2));
       }},
      {"keys",
       [&](const Rect& w) {
         // The centre, below the hint, then a rectangle to its lower right; the pointer crosses
         // the hint and leaves it.
         capture("xdotool key Return key shift+Right key shift+Right key shift+Down");
         capture("xdotool mousemove " + at(w, 5, 4) + " mousemove " + at(w, 1, 7));
       }},
  };
  const unsigned long below = x_.open_window("below", 0, 0, 1280, 1024, 0x336699);
  for (const auto& drawing : drawings) {
    SCOPED_TRACE(drawing.name);
    if (drawing.env != host_env_) {
      host_env_ = drawing.env;
      ASSERT_NO_FATAL_FAILURE(restart());
    }
    capture("xdotool windowactivate --sync " + std::to_string(below));
    ASSERT_TRUE(eventually([&] { return x_.active_window() == below; }));
    for (const auto& way : ways) {
      SCOPED_TRACE(way.name);
      const std::string name = std::string("picker-hint-") + drawing.name + "-" + way.name;
      EXPECT_EQ(call("region_select"), kNull);
      const unsigned long picker = shown_picker();
      ASSERT_NE(picker, 0u);
      const Rect w = geometry(picker);
      auto r = control_->js("region",
                            "const r = document.querySelector('.region-hint')"
                            ".getBoundingClientRect();\n"
                            "return [r.left, r.top, r.width, r.height]"
                            ".map((v) => v * devicePixelRatio);");
      ASSERT_TRUE(r["ok"].is_array()) << r;
      // The hint's box and the blur of its shadow around it.
      const int top = std::max(0, int(r["ok"][1].get<double>()) - 8);
      // Its box spans the screen; the outer columns hold the frame of the window beneath.
      const Rect hint{w.x + int(r["ok"][0].get<double>()) + 4, w.y + top,
                      int(r["ok"][2].get<double>()) - 8, int(r["ok"][3].get<double>()) + 16};
      const Rect corner{w.x + 4, w.y + w.height - 5, 1, 1};  // the veil alone, far from all
      ASSERT_TRUE(eventually([&] { return has_white(screen(hint)); })) << "no hint drawn";
      keep(name + "-before", screen(hint));

      way.corner(w);
      ASSERT_TRUE(page_holds(*control_, "region",
                             "return !document.querySelector('.region-hint') && "
                             "!!document.querySelector('.region-rect');",
                             30s));
      Rgb veil = kBlack;
      int left = -1;
      EXPECT_TRUE(eventually([&] {
        veil = rgb_at(screen(corner), 0, 0);
        left = unlike(screen(hint), veil);
        return left == 0;
      })) << left
          << " pixels where the hint was differ from the veil's colour";
      keep(name + "-after", screen(hint));

      capture("xdotool key Escape mouseup 1");
      ASSERT_TRUE(eventually([&] { return xid("region") == 0; }));
    }
  }
}

// The page lies on black only while no compositing manager runs: when one starts, the veil
// lets the desktop show through again.
TEST_F(WindowCommandsTest, APickerOpenedWithoutACompositorTurnsTranslucentWhenOneStarts) {
  const auto root = solve::x11_root();
  ASSERT_TRUE(root);
  // A corner of the screen with no window of the program on it.
  const Rect spot{4, int(root->height) - 5, 1, 1};
  auto seen = [&] { return rgb_at(screen(spot), 0, 0); };
  Rgb ground = kBlack;
  {
    Child compositor({"xcompmgr"});
    ASSERT_TRUE(eventually([&] { return (ground = seen()) != kBlack; }));
  }
  ASSERT_TRUE(eventually([&] { return seen() != ground; }));

  EXPECT_EQ(call("region_select"), kNull);
  ASSERT_NE(shown_picker(), 0u);
  ASSERT_TRUE(eventually([&] { return seen() == kBlack; }));
  Child compositor({"xcompmgr"});
  // Black at a quarter over what lies behind.
  const Rgb want{ground[0] * 3 / 4, ground[1] * 3 / 4, ground[2] * 3 / 4};
  Rgb got = kBlack;
  EXPECT_TRUE(eventually([&] { return near(got = seen(), want, 3); }))
      << "seen " << got[0] << "," << got[1] << "," << got[2] << ", over " << ground[0];
  capture("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return xid("region") == 0; }));
}

}  // namespace
}  // namespace tolm::test::desktop

#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "solve/capture.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/x_client.h"

// The program under the test host on a test desktop, as the window tests drive it: its windows
// by label, commands called from its main page, what the screen shows, and the desktops
// (workspaces) the window manager keeps.
namespace tolm::test::desktop {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a window is on the screen, from xwininfo.
Rect geometry(unsigned long xid);

using Rgb = std::array<int, 3>;
// What the X server shows in `r`.
solve::ScreenCapture screen(const Rect& r);
Rgb rgb_at(const solve::ScreenCapture& shot, std::uint32_t x, std::uint32_t y);
bool near(const Rgb& a, const Rgb& b, int tolerance);
// The pixels of a PNG given as base64, rows of red, green, blue; empty when it is none.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const;
};
Picture picture_of(const json::Json& base64);

// The desktop the user is on, and the one a window is on (nothing when the window manager has
// put it on none).
std::optional<long> current_desktop();
std::optional<long> desktop_of(unsigned long xid);

// The program under the test host with its main window and overlay up, the main window taken on
// by the window manager; every window test's fixture. A test that needs a tray derives and adds
// one (the tray's watcher must be up before the program starts).
class ProgramWindows : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the program with `host_env_` and waits for both pages and the main window's activation.
  void start();
  // Ends the program and starts it again, with the same home and settings.
  void restart();
  json::Json windows();
  unsigned long xid(const std::string& label) { return host_->xid(label); }
  // Whether the program says the window is visible.
  bool reported_visible(const std::string& label);
  bool viewable(unsigned long id) { return is_viewable(std::to_string(id)); }
  // The window that has the X server's input focus (xdotool names the top-level one).
  unsigned long input_focus();
  json::Json call(const std::string& command, const json::Json& args = json::Json::object());
  // Counts the button presses that reach the page of `label`, from now on.
  void count_clicks(const std::string& label);
  int clicks(const std::string& label);
  // The picker's window once its page has loaded and it holds the keyboard; 0 when it does not.
  unsigned long shown_picker();
  // Drags in the picker from one point of the screen to another, as a user would, and answers
  // the region it sent.
  json::Json select(int x0, int y0, int x1, int y1);

  XClient x_;
  std::vector<std::string> host_env_;  // set before a (re)start
  std::unique_ptr<TestHost> host_;
  Control* control_ = nullptr;  // the host's
  unsigned long main_ = 0;
  unsigned long overlay_ = 0;
};

}  // namespace tolm::test::desktop

/*
 * Window tests read window geometry, screen pixels and workspace numbers by running X command-line
 * tools and parsing their text output, and decode PNG pictures the program returns as base64. The
 * ProgramWindows fixture starts the program under the test host, records the X ids of its main and
 * overlay windows, and waits until the window manager makes main the active window. restart quits
 * and runs start again, and TearDown asks for quit and waits. The other methods go through the
 * host's control channel: commands from the main page, scripts in a labelled page, and recorded
 * events.
 */
#include "tests/e2e/program_windows.h"

#include <cstdlib>

#include "tests/support/screen/screen_fixture.h"

namespace tolm::test::desktop {

using json::Json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads the number after the first " = ", so "_NET_CURRENT_DESKTOP(CARDINAL) = 2" gives 2; output
// without " = " gives nothing.
std::optional<long> cardinal(const std::string& xprop_output) {
  const auto at = xprop_output.find(" = ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(xprop_output.c_str() + at + 3, nullptr, 10);
}

}  // namespace

Rect geometry(unsigned long xid) {
  Rect r;
  auto info = capture("xwininfo -id " + std::to_string(xid));
  auto field = [&](const std::string& name) {
    auto at = info.find(name);
    // A label missing from xwininfo's output leaves that field at -1.
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
  };
  r.x = field("Absolute upper-left X:");
  r.y = field("Absolute upper-left Y:");
  r.width = field("Width:");
  r.height = field("Height:");
  return r;
}

solve::ScreenCapture screen(const Rect& r) {
  auto shot = solve::capture_x11({r.x, r.y, r.width, r.height});
  // A failed capture yields an empty ScreenCapture, which rgb_at answers with {-1, -1, -1}.
  return shot ? std::move(*shot) : solve::ScreenCapture{};
}

Rgb rgb_at(const solve::ScreenCapture& shot, std::uint32_t x, std::uint32_t y) {
  if (x >= shot.width || y >= shot.height) return {-1, -1, -1};
  // Four bytes per pixel in rows of width*4, so x=2, y=1 at width 10 starts at byte 48; the bytes
  // run blue, green, red, hence the reversed read below.
  const auto* p = &shot.pixels[(std::size_t(y) * shot.width + x) * 4];
  return {p[2], p[1], p[0]};
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

Rgb Picture::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
  // Three bytes per pixel, already red, green, blue.
  const auto* p = &rgb[(std::size_t(y) * width + x) * 3];
  return {p[0], p[1], p[2]};
}

Picture picture_of(const Json& base64) {
  Picture p;
  std::vector<std::uint8_t> bytes;
  // Any failure (not a string, bad base64, bad PNG) returns a fresh empty Picture of size 0, not
  // partly filled data.
  if (!base64.is_string() || !test::decode_base64(base64.get<std::string>(), bytes) ||
      !test::decode_png(bytes, p.width, p.height, p.rgb))
    return {};
  return p;
}

std::optional<long> current_desktop() {
  return cardinal(capture("xprop -root _NET_CURRENT_DESKTOP"));
}

std::optional<long> desktop_of(unsigned long xid) {
  return cardinal(capture("xprop -id " + std::to_string(xid) + " _NET_WM_DESKTOP"));
}

void ProgramWindows::SetUp() {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  ASSERT_TRUE(x_.connected());
  start();
}

void ProgramWindows::start() {
  host_ = std::make_unique<TestHost>(TOLM_TEST_HOST, "windows", host_env_);
  control_ = &host_->control;
  ASSERT_TRUE(host_->ready({"main", "overlay"}));
  main_ = xid("main");
  overlay_ = xid("overlay");
  ASSERT_NE(main_, 0u);
  ASSERT_NE(overlay_, 0u);
  // The window manager has taken the main window on.
  ASSERT_TRUE(eventually([&] { return x_.active_window() == main_; }));
}

void ProgramWindows::restart() {
  // A plain quit must end with status 0 before the new start.
  ASSERT_EQ(control_->request({{"op", "quit"}}).value("ok", Json(1)), nullptr);
  ASSERT_EQ(host_->process.wait_exit(30s), 0);
  start();
}

void ProgramWindows::TearDown() {
  // SetUp can fail before host_ or control_ is set, so each is checked; the quit reply is not.
  if (control_) control_->request({{"op", "quit"}});
  if (host_) host_->process.wait_exit(30s);
}

Json ProgramWindows::windows() {
  return control_->request({{"op", "windows"}}).value("ok", Json::array());
}

bool ProgramWindows::reported_visible(const std::string& label) {
  for (const auto& w : windows())
    if (w.value("label", "") == label) return w.value("visible", false);
  return false;
}

unsigned long ProgramWindows::input_focus() {
  return std::strtoul(capture("xdotool getwindowfocus").c_str(), nullptr, 10);
}

Json ProgramWindows::call(const std::string& command, const Json& args) {
  return control_->call("main", command, args);
}

void ProgramWindows::count_clicks(const std::string& label) {
  // The listener is on the capture phase, so presses count before the page's own handlers could
  // stop them.
  auto r = control_->js(label,
                        "window.__clicks = 0;\n"
                        "addEventListener('mousedown', () => window.__clicks++, true);\n"
                        "return true;");
  ASSERT_EQ(r["ok"], true) << r;
}

int ProgramWindows::clicks(const std::string& label) {
  // -1 when the reply carries no "ok".
  return control_->js(label, "return window.__clicks;").value("ok", Json(-1)).get<int>();
}

unsigned long ProgramWindows::shown_picker() {
  // xid answers 0 until the region window exists.
  if (!eventually([&] { return xid("region") != 0; })) return 0;
  const unsigned long picker = xid("region");
  // The test's event recorder is only in the first windows: the page's own objects tell.
  if (!eventually([&] {
        return control_
                   ->js("region",
                        "return document.readyState === 'complete' && "
                        "typeof window.__TOLM__ === 'object';",
                        2s)
                   .value("ok", Json(false)) == true;
      }))
    return 0;
  // Loaded is not enough: the picker must also be the active window, so key presses reach it.
  if (!eventually([&] { return x_.active_window() == picker; })) {
    ADD_FAILURE() << "active: " << x_.active_window();
    return 0;
  }
  return picker;
}

Json ProgramWindows::select(int x0, int y0, int x1, int y1) {
  // Earlier region-selected events are counted so the wait below needs before+1 and cannot return
  // an old selection.
  const int before =
      int(control_->request({{"op", "events"}, {"label", "main"}, {"event", "region-selected"}})
              .value("ok", Json::array())
              .size());
  const auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
  // The drag passes the midpoint, so (100,100) to (300,200) moves through (200,150).
  capture("xdotool mousemove " + at(x0, y0) + " mousedown 1 mousemove " +
          at((x0 + x1) / 2, (y0 + y1) / 2) + " mousemove " + at(x1, y1) + " mouseup 1");
  auto selected = control_->request({{"op", "wait_event"},
                                     {"label", "main"},
                                     {"event", "region-selected"},
                                     {"count", before + 1},
                                     {"limit_ms", 30000}},
                                    40s);
  // A failed wait has no "ok", so this gives a null Json.
  return selected.value("ok", Json::object()).value("payload", Json());
}

}  // namespace tolm::test::desktop

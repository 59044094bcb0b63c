#include "app/windows/capture_windows.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/windows/region_window.h"
#include "app/windows/window_ops.h"

namespace tolm::app {

namespace {

constexpr std::string_view kOverlay = "overlay";

// Captures and pickers that keep the overlay away now; whether it comes back when the last of
// them ends (it was shown, or the user asked for it meanwhile), focused; and when the screen
// beneath it has been drawn again since it left. Main thread only.
int g_holds = 0;
bool g_back = false;
bool g_focus_back = false;
std::chrono::steady_clock::time_point g_settled{};
// While a capture itself hides or shows the overlay.
bool g_own_change = false;

OpResult own_change(shell::Window& overlay, bool show) {
  g_own_change = true;
  auto done = show ? overlay.show() : overlay.hide();
  g_own_change = false;
  return done;
}

void focus(shell::Window& overlay) {
  (void)overlay.set_focusable(true);
  (void)overlay.set_focus();
}

}  // namespace

void captures_follow_the_overlay(Application& app) {
  shell::Window* overlay = app.window(kOverlay);
  if (!overlay) return;
  // Shown or hidden meanwhile by anything but a capture: that is the latest word, and the
  // capture leaves the overlay as it is. Its end brought back an overlay the user had hidden
  // after the capture began.
  overlay->on_event([](const shell::WindowEvent& e) {
    using enum shell::WindowEventKind;
    if (g_own_change || (e.kind != Shown && e.kind != Hidden)) return;
    g_back = false;
    g_focus_back = false;
  });
}

std::chrono::steady_clock::time_point keep_overlay_away(Application& app) {
  const auto now = std::chrono::steady_clock::now();
  if (g_holds++ == 0) g_back = g_focus_back = false;
  // Also one that came back while the desktop asked about an earlier capture: this one's picture
  // is taken from the screen.
  shell::Window* overlay = app.window(kOverlay);
  if (overlay && overlay->is_visible().value_or(false) && own_change(*overlay, false)) {
    g_back = true;
    g_settled = now + kOverlaySettle;
  }
  return std::max(now, g_settled);
}

void let_overlay_back(Application& app) {
  if (g_holds == 0 || --g_holds > 0 || !g_back) return;
  g_back = false;
  shell::Window* overlay = app.window(kOverlay);
  if (!overlay) return;
  (void)own_change(*overlay, true);
  if (std::exchange(g_focus_back, false)) focus(*overlay);
}

OpResult show_overlay(Application& app, bool with_focus) {
  shell::Window* overlay = app.window(kOverlay);
  if (!overlay) return {};
  if (g_holds > 0 && !overlay->is_visible().value_or(false)) {
    g_back = true;
    g_focus_back = g_focus_back || with_focus;
    return {};
  }
  auto shown = overlay->show();
  if (with_focus) focus(*overlay);
  return shown;
}

bool overlay_coming_back() {
  return g_holds > 0 && g_back;
}

void overlay_stays_hidden() {
  g_back = g_focus_back = false;
}

OpResult hide_overlay(Application& app) {
  overlay_stays_hidden();
  shell::Window* overlay = app.window(kOverlay);
  return overlay ? overlay->hide() : OpResult{};
}

std::vector<solve::ScreenRect> own_windows_shown(Application& app) {
  std::vector<solve::ScreenRect> shown;
  shell::App* shell = app.shell();
  for (const std::string& label : shell ? shell->window_labels() : std::vector<std::string>()) {
    shell::Window* w = app.window(label);
    // The picker lies over the whole screen; a capture waits for it to go.
    if (label == kOverlay || label == kRegionLabel || !w || !w->is_visible().value_or(false))
      continue;
    // Only what it shows: a window above it (the browser with the problem) is read as it is.
    for (const auto& part : w->shown_parts().value_or(std::vector<shell::Window::Part>{}))
      shown.push_back({part.at.x, part.at.y, part.size.width, part.size.height});
  }
  return shown;
}

OwnWindowsAway::OwnWindowsAway(Application& app) : app_(app) {
  // Also when an earlier capture hid the overlay a moment ago: this picture waits as long.
  const auto settled = on_main(app, [this] {
    const auto at = keep_overlay_away(app_);
    shown_ = own_windows_shown(app_);
    return at;
  });
  std::this_thread::sleep_until(settled);
}

void OwnWindowsAway::desktop_asking(bool asking) {
  auto where = on_main(app_, [this, asking]() -> std::optional<solve::ScreenRect> {
    shell::Window* overlay = app_.window(kOverlay);
    if (!g_back || !overlay) return std::nullopt;
    (void)overlay->set_always_on_top(!asking);
    if (asking) (void)own_change(*overlay, true);
    auto at = overlay->outer_position();
    auto size = overlay->outer_size();
    if (!at || !size) return std::nullopt;
    return solve::ScreenRect{at->x, at->y, size->width, size->height};
  });
  if (!where) return;
  std::lock_guard lock(mutex_);
  back_.push_back(*where);
}

std::vector<solve::ScreenRect> OwnWindowsAway::shown_while_asking() const {
  std::lock_guard lock(mutex_);
  return back_;
}

void OwnWindowsAway::picture_taken() {
  if (ended_.exchange(true)) return;
  Application& app = app_;
  app.post_to_main([&app] { let_overlay_back(app); });
}

OwnWindowsAway::~OwnWindowsAway() {
  picture_taken();
}

}  // namespace tolm::app

#include "app/windows/capture_windows.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/windows/region_window.h"
#include "app/windows/window_ops.h"

namespace tolm::app {

namespace {

constexpr std::string_view kOverlay = "overlay";

// Captures that keep the overlay away now, and whether one of them hid it (and the last to end
// brings it back). Main thread only.
int g_captures = 0;
bool g_overlay_hidden = false;
// While a capture itself hides or shows the overlay.
bool g_own_change = false;

OpResult own_change(shell::Window& overlay, bool show) {
  g_own_change = true;
  auto done = show ? overlay.show() : overlay.hide();
  g_own_change = false;
  return done;
}

}  // namespace

void captures_follow_the_overlay(Application& app) {
  shell::Window* overlay = app.window(kOverlay);
  if (!overlay) return;
  // Shown or hidden meanwhile by anything but a capture (the user's toggle, a hotkey that shows
  // it, panic hide): that is the latest word, and the capture leaves the overlay as it is. Its
  // end brought back an overlay the user had hidden after the capture began.
  overlay->on_event([](const shell::WindowEvent& e) {
    using enum shell::WindowEventKind;
    if (!g_own_change && (e.kind == Shown || e.kind == Hidden)) g_overlay_hidden = false;
  });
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
  const bool hid = on_main(app, [this] {
    bool hid_now = false;
    if (g_captures++ == 0) {
      shell::Window* overlay = app_.window(kOverlay);
      if (overlay && overlay->is_visible().value_or(false) && own_change(*overlay, false)) {
        g_overlay_hidden = true;
        hid_now = true;
      }
    }
    shown_ = own_windows_shown(app_);
    return hid_now;
  });
  if (hid) std::this_thread::sleep_for(kOverlaySettle);
}

void OwnWindowsAway::desktop_asking(bool asking) {
  auto where = on_main(app_, [this, asking]() -> std::optional<solve::ScreenRect> {
    shell::Window* overlay = app_.window(kOverlay);
    if (!g_overlay_hidden || !overlay) return std::nullopt;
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

OwnWindowsAway::~OwnWindowsAway() {
  Application& app = app_;
  app.post_to_main([&app] {
    if (--g_captures > 0 || !g_overlay_hidden) return;
    g_overlay_hidden = false;
    if (shell::Window* overlay = app.window(kOverlay)) (void)own_change(*overlay, true);
  });
}

}  // namespace tolm::app

#include "app/hotkeys/hotkey_actions.h"

#include <cstdlib>

#include "app/hotkeys/hotkey_table.h"
#include "app/settings.h"
#include "app/windows/capture_windows.h"
#include "app/windows/region_window.h"
#include "app/windows/window_ops.h"

namespace tolm::app {

namespace {

void announce(Application& app, std::string_view action) {
  send_event(app.events(), kHotkey, json::Json(std::string(action)));
}

// Hides every window as soon as one is visible; with nothing in sight, brings `main` back.
void panic_hide(Application& app) {
  shell::App* shell = app.shell();
  const auto labels = shell ? shell->window_labels() : std::vector<std::string>{};
  bool any_visible = false;
  for (const auto& label : labels) {
    auto visible = window_visible(app, label);
    // An overlay a capture keeps away for a moment is as good as on the screen.
    if ((visible && *visible) || (label == "overlay" && overlay_coming_back())) {
      any_visible = true;
      break;
    }
  }
  if (!any_visible) {
    show_main_window(app);
    return;
  }
  // Also an overlay a capture or the picker holds away: it stays hidden after them.
  overlay_stays_hidden();
  for (const auto& label : labels)
    (void)on_window(app, label, [](shell::Window& w) { return w.hide(); });
}

}  // namespace

void on_global_shortcut(Application& app, std::string_view action, bool pressed) {
  const HotkeyAction* a = find_hotkey_action(action);
  if (!a) return;
  if (a->effect == HotkeyEffect::PushToTalk) {
    // Only changes go out: a release can arrive twice (the forced-hotkey reader's own, after a
    // registration already let a held key go), and the page must hear it once.
    if (app.state().ptt_held->exchange(pressed) == pressed) return;
    send_event(app.events(), kPtt, json::Json(pressed));
    return;
  }
  if (!pressed) return;
  switch (a->effect) {
    case HotkeyEffect::Announce:
      announce(app, action);
      return;
    case HotkeyEffect::ShowOverlay:
      (void)show_overlay(app);
      announce(app, action);
      return;
    case HotkeyEffect::OverlayChat:
      (void)show_overlay(app, true);
      announce(app, action);
      return;
    case HotkeyEffect::ToggleOverlay:
      (void)toggle_overlay(app);
      return;
    case HotkeyEffect::ClickThrough: {
      const bool on = !settings_load().overlay_click_through;
      if (set_overlay_click_through(app, on))
        send_event(app.events(), kClickThrough, json::Json(on));
      return;
    }
    case HotkeyEffect::PanicHide:
      panic_hide(app);
      return;
    case HotkeyEffect::RegionSelect:
      // Started after this handler returns; its result is of no interest here.
      app.post_to_main([&app] { (void)open_region_window(app); });
      return;
    case HotkeyEffect::PushToTalk:
      return;  // handled above, on the release too
  }
}

}  // namespace tolm::app

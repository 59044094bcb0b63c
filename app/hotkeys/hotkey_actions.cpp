#include "app/hotkeys/hotkey_actions.h"

#include <array>
#include <cstdlib>

#include "app/settings.h"
#include "app/windows/region_window.h"
#include "app/windows/window_ops.h"

namespace tolm::app {

namespace {

enum class Effect {
  None,           // the page does the work
  ShowOverlay,    // show the overlay first
  OverlayChat,    // show, make focusable and focus the overlay first
  ToggleOverlay,  // no event
  ClickThrough,   // negate the stored state; `click-through` instead of `hotkey`
  PanicHide,      // no event
  RegionSelect,   // no event
};

struct Action {
  std::string_view name;
  Effect effect;
};

// Every action but push-to-talk, which acts on release too.
constexpr std::array<Action, 20> kActions{{
    {"answer-latest", Effect::ShowOverlay},
    {"solve-screen", Effect::ShowOverlay},
    {"solve-clipboard", Effect::ShowOverlay},
    {"retry-tle", Effect::ShowOverlay},
    {"retry-wa", Effect::ShowOverlay},
    {"retry-rte", Effect::ShowOverlay},
    {"listen-toggle", Effect::None},
    {"session-end", Effect::None},
    {"snap-add", Effect::None},
    {"overlay-prev", Effect::None},
    {"overlay-back", Effect::None},
    {"overlay-forward", Effect::None},
    {"overlay-scroll", Effect::None},
    {"overlay-opacity-up", Effect::None},
    {"overlay-opacity-down", Effect::None},
    {"overlay-chat", Effect::OverlayChat},
    {"overlay-toggle", Effect::ToggleOverlay},
    {"overlay-click-through", Effect::ClickThrough},
    {"panic-hide", Effect::PanicHide},
    {"solve-region", Effect::RegionSelect},
}};

const Action* find_action(std::string_view name) {
  for (const auto& a : kActions)
    if (a.name == name) return &a;
  return nullptr;
}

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
    if (visible && *visible) {
      any_visible = true;
      break;
    }
  }
  if (!any_visible) {
    show_main_window(app);
    return;
  }
  for (const auto& label : labels)
    (void)on_window(app, label, [](shell::Window& w) { return w.hide(); });
}

}  // namespace

void on_global_shortcut(Application& app, std::string_view action, bool pressed) {
  if (action == "push-to-talk") {
    // Only changes go out: a release can arrive twice (the forced-hotkey reader's own, after a
    // registration already let a held key go), and the page must hear it once.
    if (app.state().ptt_held->exchange(pressed) == pressed) return;
    send_event(app.events(), kPtt, json::Json(pressed));
    return;
  }
  if (!pressed) return;
  const Action* a = find_action(action);
  if (!a) return;
  shell::Window* overlay = app.window("overlay");
  switch (a->effect) {
    case Effect::None:
      announce(app, action);
      return;
    case Effect::ShowOverlay:
      if (overlay) (void)overlay->show();
      announce(app, action);
      return;
    case Effect::OverlayChat:
      if (overlay) {
        (void)overlay->show();
        (void)overlay->set_focusable(true);
        (void)overlay->set_focus();
      }
      announce(app, action);
      return;
    case Effect::ToggleOverlay:
      (void)toggle_overlay(app);
      return;
    case Effect::ClickThrough: {
      const bool on = !settings_load().overlay_click_through;
      if (set_overlay_click_through(app, on))
        send_event(app.events(), kClickThrough, json::Json(on));
      return;
    }
    case Effect::PanicHide:
      panic_hide(app);
      return;
    case Effect::RegionSelect:
      // Started after this handler returns; its result is of no interest here.
      app.post_to_main([&app] { (void)open_region_window(app); });
      return;
  }
}

}  // namespace tolm::app

#include "app/windows/window_ops.h"

#include <fmt/format.h>

#include "app/settings.h"
#include "app/windows/capture_windows.h"
#include "base/log.h"

namespace tolm::app {

Result<bool> window_visible(Application& app, std::string_view label) {
  shell::Window* w = app.window(label);
  return w ? w->is_visible() : false;
}

OpResult no_shell() {
  return fail(std::string("the shell has not started"));
}

void show_main_window(Application& app) {
  shell::Window* w = app.window("main");
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

OpResult toggle_overlay(Application& app) {
  shell::Window* w = app.window("overlay");
  if (!w) return {};
  // Off the screen for a capture, it is shown once the capture has its picture.
  return TRY(w->is_visible()) ? hide_overlay(app) : show_overlay(app);
}

OpResult set_overlay_click_through(Application& app, bool on) {
  auto done =
      on_window(app, "overlay", [on](shell::Window& w) { return w.set_ignore_cursor_events(on); });
  if (!done) return done;
  Settings s = settings_load();
  s.overlay_click_through = on;
  settings_store(s);
  return {};
}

void apply_content_protection(Application& app, bool on) {
  // The saved flag is on unless the user turned it off, and X11 refuses it for every window:
  // the refusal is said where the user asks for protection (`capture_protect_set`), not at
  // every start.
  for (std::string_view label : {"main", "overlay"})
    (void)on_window(app, label, [on](shell::Window& w) { return w.set_content_protected(on); });
}

void apply_taskbar_hide(Application& app, bool on) {
  auto done = on_window(app, "main", [on](shell::Window& w) { return w.set_skip_taskbar(on); });
  if (!done) log::line("tavik: ", fmt::format("taskbar hide: {}", done.error()));
}

}  // namespace tolm::app

#include "app/window_ops.h"

#include <fmt/format.h>

#include "app/settings.h"
#include "base/log.h"

namespace tolm::app {

void show_main_window(Application& app) {
  Windows& w = app.windows();
  if (!w.exists("main")) return;
  (void)w.show("main");
  (void)w.unminimize("main");
  (void)w.focus("main");
}

OpResult toggle_overlay(Application& app) {
  Windows& w = app.windows();
  if (!w.exists("overlay")) return {};
  auto visible = w.is_visible("overlay");
  if (!visible) return std::unexpected(std::move(visible.error()));
  return *visible ? w.hide("overlay") : w.show("overlay");
}

OpResult set_overlay_click_through(Application& app, bool on) {
  if (auto done = app.windows().set_click_through("overlay", on); !done) return done;
  Settings s = settings_load();
  s.overlay_click_through = on;
  settings_store(s);
  return {};
}

void apply_content_protection(Application& app, bool on) {
  for (std::string_view label : {"main", "overlay"}) {
    if (auto done = app.windows().set_content_protected(label, on); !done)
      log::line("tavik: ", fmt::format("content protection ({}): {}", label, done.error()));
  }
}

void apply_taskbar_hide(Application& app, bool on) {
  if (auto done = app.windows().set_skip_taskbar("main", on); !done)
    log::line("tavik: ", fmt::format("taskbar hide: {}", done.error()));
}

void emit_overlay_chat_hotkey(Application& app, std::string_view action) {
  app.events().emit("hotkey", json::Json(std::string(action)));
}

}  // namespace tolm::app

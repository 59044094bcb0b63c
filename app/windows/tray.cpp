#include "app/windows/tray.h"

#include <utility>

#include "app/hotkeys/hotkeys.h"
#include "app/windows/window_ops.h"
#include "web/config.h"

namespace tolm::app {

void on_tray_menu_event(Application& app, std::string_view id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "overlay") {
    (void)toggle_overlay(app);
  } else if (id == "quit") {
    if (auto* shell = app.shell()) shell->quit(0);
  }
}

void on_tray_icon_click(Application& app) {
  show_main_window(app);
}

TraySpec tray_spec(Application& app) {
  TraySpec spec;
  spec.tooltip = "Tolm";
  spec.icon_rgba = web::config::default_window_icon();
  spec.icon_size = web::config::kIconSize;
  spec.items = {{"show", "Show Tolm"}, {"overlay", "Toggle overlay"}, {"quit", "Quit"}};
  spec.on_menu = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  spec.on_activate = [&app] { on_tray_icon_click(app); };
  return spec;
}

void reregister_failed_hotkeys(AppState& state, const RegisterHotkeys& register_hotkeys) {
  if (state.hotkey_errors.get().empty()) return;
  const auto map = state.hotkeys.get();
  auto done = register_hotkeys(map);
  state.hotkey_errors.set(done ? std::string() : done.error().display());
}

void attach_main_window_handlers(Application& app, RegisterHotkeys register_hotkeys) {
  shell::Window* main = app.window("main");
  if (!main) return;
  main->on_event([&app, reg = std::move(register_hotkeys)](const shell::WindowEvent& e) {
    using shell::WindowEventKind;
    if (e.kind == WindowEventKind::CloseRequested && e.prevent_close) {
      *e.prevent_close = true;
      // Hidden, the window comes back through the tray. Where no tray is shown (GNOME has none)
      // a hidden window would leave a program nobody can see or end: closing ends it instead,
      // as the tray's Quit does.
      shell::App* shell = app.shell();
      if (shell && !shell->tray_shown()) {
        on_tray_menu_event(app, "quit");
        return;
      }
      // The page keeps running while hidden, whatever it is doing.
      (void)on_window(app, "main", [](shell::Window& w) { return w.hide(); });
    }
    // While the page records a combination, registering again would let that very combination
    // fire its action.
    if (e.kind != WindowEventKind::Focused || hotkeys_suspended(app)) return;
    reregister_failed_hotkeys(app.state(), reg);
  });
}

}  // namespace tolm::app

#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/state.h"
#include "app/windows/window_ops.h"

// The notification-area icon and the main window's own events: closing hides it (or quits where
// no tray shows the icon), gaining the focus retries failed hotkeys.
namespace tolm::app {

// Registers the whole hotkey map; the failures as one text.
using RegisterHotkeys = std::function<Result<>(const std::map<std::string, std::string>&)>;

// "Show Tolm", "Toggle overlay" and "Quit"; any other id does nothing.
void on_tray_menu_event(Application& app, std::string_view id);
// The left button released on the icon.
void on_tray_icon_click(Application& app);
// The icon, its tooltip and menu, with the two handlers above over `app`.
TraySpec tray_spec(Application& app);

// With errors stored, registers the current map again and stores the new outcome. The two
// locks are taken one at a time and neither is held while registering.
void reregister_failed_hotkeys(AppState& state, const RegisterHotkeys& register_hotkeys);

// Closing `main` hides it while a tray shows the icon and ends the program where none does;
// its focus retries failed hotkeys. Nothing without a `main` window.
void attach_main_window_handlers(Application& app, RegisterHotkeys register_hotkeys);

}  // namespace tolm::app

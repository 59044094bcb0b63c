#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"

// Desktop-wide shortcuts through org.freedesktop.portal.GlobalShortcuts, which some desktops
// offer in a Wayland session (KDE Plasma): one session of the program's, under the same name at
// every start, in which each new set of shortcuts is bound. Everything runs on the main context
// of the thread that made it.
namespace tolm::shell {

// A combination in the desktop's shortcut form: "CTRL+SHIFT+space".
std::string desktop_trigger(std::uint8_t modifiers, std::uint32_t keysym);

class PortalShortcuts {
 public:
  // Whether the portal on `bus` offers global shortcuts; asks it, for a moment at most.
  static bool offered(GDBusConnection* bus);

  explicit PortalShortcuts(GDBusConnection* bus);
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // As `App::bind_desktop_shortcuts`: within the session bound before while it stands (an
  // answer to an earlier set is not heard then); none closes it.
  void bind(std::vector<DesktopShortcut> shortcuts, DesktopShortcutsBound bound,
            DesktopShortcutKey key);

  struct Session;

 private:
  GDBusConnection* bus_;
  std::shared_ptr<Session> session_;
};

}  // namespace tolm::shell

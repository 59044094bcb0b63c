#pragma once

#include "shell/app.h"

namespace tolm::shell {

// The icon as a StatusNotifierItem when a host watches for one (a left click activates, the menu
// travels over D-Bus), else as an XEmbed icon; with neither, one line on standard error. Lives
// until the process ends. Main thread only.
OpResult add_tray(TraySpec spec);
// Whether a host shows the icon now: a watcher with a host, or an embedding XEmbed tray.
bool tray_shown();

}  // namespace tolm::shell

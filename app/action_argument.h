#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"

// Hotkey actions from the command line: `tolm --action NAME` hands NAME to the running copy,
// which runs it as a press of its hotkey. On a Wayland desktop the desktop's own shortcuts can
// run that command while another program has the focus, where our X11 grabs hear nothing.
namespace tolm::app {

// The action of `--action NAME` or `--action=NAME` in a command line (argv[0] first); nothing
// when there is none; an error text for a missing or unknown name and for push-to-talk, which
// needs its key held down and cannot be sent as one press.
Result<std::optional<std::string>> action_argument(const std::vector<std::string>& args);

// What the running copy does with a second start's command line: runs its action, or shows the
// main window when it names none. Main thread.
void on_second_start(Application& app, const std::vector<std::string>& args);

// How hotkeys reach the program in a Wayland session, where grabs reach only X11 windows: the
// desktop binds them (`desktop_binds`, its global shortcuts), or what works instead. Empty in
// an X11 session.
std::string hotkey_notice(bool wayland, bool desktop_binds);
// The same for this session. Main thread.
std::string hotkey_notice(Application& app);

}  // namespace tolm::app

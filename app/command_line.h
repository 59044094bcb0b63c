#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"

// The program's command line: `tolm [--action NAME]`, `tolm --help`, `tolm --version`.
//
// `--action NAME` runs a hotkey action as a press of its hotkey: in the running copy, which a
// second start hands it to, or, when no copy runs, in the copy it starts, once that is up. On a
// Wayland desktop the desktop's own shortcuts can run that command while another program has the
// focus, where our X11 grabs hear nothing.
namespace tolm::app {

struct CommandLine {
  bool help = false;
  bool version = false;
  std::optional<std::string> action;
};

// Reads a command line (argv[0] first). An error text, one line, for an unknown option, a stray
// argument, a missing or unknown action name, and push-to-talk, which needs its key held down and
// cannot be sent as one press.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

// What `--help` prints: the usage, the options and the action names.
std::string usage_text();
// What `--version` prints.
std::string version_text();

// The action of a command line; nothing when it names none.
Result<std::optional<std::string>> action_argument(const std::vector<std::string>& args);

// Arranges for the first start's action, if any, to run once the program is up. Any thread.
void run_when_up(Application& app, std::optional<std::string> action);

// What the running copy does with a second start's command line: runs its action (once the
// program is up, should set-up still run), or shows the main window when it names none. Main
// thread.
void on_second_start(Application& app, const std::vector<std::string>& args);

// How hotkeys reach the program in a Wayland session, where grabs reach only X11 windows: the
// desktop binds them (`desktop_binds`, its global shortcuts) except the actions of `not_bound`,
// which are grabbed, or what works instead of the grabs. Empty in an X11 session.
std::string hotkey_notice(bool wayland, bool desktop_binds,
                          const std::vector<std::string>& not_bound = {});
// The same for this session. Main thread.
std::string hotkey_notice(Application& app);

}  // namespace tolm::app

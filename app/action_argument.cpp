/*
 * Reads the hotkey action that a second start names on its command line, and the running copy
 * either runs it or shows its main window. It also builds the notice on how hotkeys reach the
 * program in a Wayland session. action_argument checks the name against the hotkey table, and
 * on_second_start acts on that result. Both the unknown-name error and the notice list their names
 * through action_names, which leaves out push-to-talk.
 */
#include "app/action_argument.h"

#include <fmt/format.h>

#include "app/hotkeys/hotkey_actions.h"
#include "app/hotkeys/hotkeys.h"
#include "app/windows/window_ops.h"
#include "base/desktop.h"
#include "base/log.h"

namespace tolm::app {

namespace {

constexpr std::string_view kOption = "--action";

// Lists the default hotkeys' actions in table order, joined by ", ", without push-to-talk. For
// example, a table holding a, push-to-talk and b gives "a, b".
std::string action_names() {
  std::string names;
  for (const auto& d : kHotkeyDefaults) {
    if (d.action == "push-to-talk") continue;
    if (!names.empty()) names += ", ";
    names += d.action;
  }
  return names;
}

}  // namespace

Result<std::optional<std::string>> action_argument(const std::vector<std::string>& args) {
  // Starts at 1 to skip argv[0]. The first --action found decides, and no later argument is read.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string> name;
    if (arg == kOption) {
      if (i + 1 >= args.size()) return fail("--action needs an action name");
      name = args[i + 1];
    } else if (arg.starts_with(kOption) && arg.substr(kOption.size()).starts_with('=')) {
      name = std::string(arg.substr(kOption.size() + 1));
    } else {
      continue;
    }
    if (*name == "push-to-talk")
      return fail(
          "push-to-talk needs its key held down and cannot run as --action; bind it in Tolm's "
          "hotkeys");
    if (!is_hotkey_action(*name))
      return fail(fmt::format("unknown action '{}' (one of: {})", *name, action_names()));
    return name;
  }
  return std::nullopt;
}

void on_second_start(Application& app, const std::vector<std::string>& args) {
  auto action = action_argument(args);
  if (!action) {
    log::line("tavik: ", action.error().display());
    return;
  }
  // A line that parses and has no --action only asks for the window.
  if (!*action) {
    show_main_window(app);
    return;
  }
  // A start handed over before set-up has run finds no state for the action.
  if (!app.try_state()) {
    log::line("tavik: ", fmt::format("--action {} came before start-up ended", **action));
    return;
  }
  on_global_shortcut(app, **action, true);
}

std::string hotkey_notice(bool wayland, bool desktop_binds) {
  // Gives an empty text in an X11 session, so there is no notice to show.
  if (!wayland) return "";
  if (desktop_binds)
    return "Wayland session: your desktop binds Tolm's hotkeys itself (its global shortcuts) and "
           "may ask you to confirm them; where it bound another key or none, the list says so, "
           "and its keyboard settings can change them.";
  return fmt::format(
      "Wayland session: Tolm's hotkeys work only while an X11 window has the focus (Tolm's own, "
      "or another program's that runs through XWayland). For the other apps, add shortcuts in "
      "your desktop's keyboard settings that run `tolm --action NAME` (for example `tolm "
      "--action overlay-toggle`), NAME one of: {}. Push-to-talk needs a held key and cannot be "
      "bound this way.",
      action_names());
}

std::string hotkey_notice(Application& app) {
  shell::App* shell = app.shell();
  // A missing shell counts as a desktop that binds nothing, so the notice falls back to the grab
  // advice.
  return hotkey_notice(desktop::wayland_session(), shell && shell->desktop_shortcuts());
}

}  // namespace tolm::app

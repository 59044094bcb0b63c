/*
 * Parses the program's command line into a CommandLine and builds its help and version texts. It
 * routes --action from either start: run_when_up queues a first start's action, and
 * on_second_start takes a second start's line, showing the main window when no action is named.
 * Action names come from kHotkeyActions, filtered by runs_as_action, so push-to-talk is never
 * offered or accepted. hotkey_notice tells a Wayland session which hotkeys the desktop binds,
 * which fall back to X11 grabs, and how to bind the rest through `tolm --action`.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/hotkeys/desktop_shortcuts.h"
#include "app/hotkeys/hotkey_actions.h"
#include "app/hotkeys/hotkeys.h"
#include "app/windows/window_ops.h"
#include "base/desktop.h"
#include "base/log.h"
#include "web/config.h"

namespace tolm::app {

namespace {

constexpr std::string_view kAction = "--action";

// A held key has no press to stand for it.
bool runs_as_action(const HotkeyAction& a) {
  return a.effect != HotkeyEffect::PushToTalk;
}

// The actions that can run as `--action`: all of them, or those of `only`.
std::string action_names(const std::vector<std::string>* only = nullptr) {
  std::string names;
  for (const auto& a : kHotkeyActions) {
    if (!runs_as_action(a)) continue;
    if (only && std::ranges::find(*only, a.name) == only->end()) continue;
    if (!names.empty()) names += ", ";
    names += a.name;
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  // Joins in the given order, so {a, b, c} gives "a, b, c" and an empty list gives an empty text.
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// An unknown name fails before the held-key check, so its error lists the valid names. A good name
// passes through unchanged.
Result<std::string> checked_action(std::string name) {
  const HotkeyAction* a = find_hotkey_action(name);
  if (!a) return fail(fmt::format("unknown action '{}' (one of: {})", name, action_names()));
  if (!runs_as_action(*a))
    return fail(fmt::format(
        "{} needs its key held down and cannot run as --action; bind it in Tolm's hotkeys", name));
  return name;
}

}  // namespace

Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // Skips argv[0]. Options may come in any order, and help or version does not stop the loop, so a
  // later bad argument still fails the whole line.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == kAction || (arg.starts_with(kAction) && arg[kAction.size()] == '=')) {
      std::string name;
      if (arg == kAction) {
        if (i + 1 >= args.size()) return fail("--action needs an action name");
        // The ++i consumes the name, so the next pass does not read it again as a stray argument.
        name = args[++i];
      } else {
        name = std::string(arg.substr(kAction.size() + 1));
      }
      // This check comes after the name is read but before checked_action, so `--action a --action
      // b` fails here even when b is unknown.
      if (line.action) return fail("--action can be given once");
      line.action = TRY(checked_action(std::move(name)));
    } else if (arg.starts_with('-')) {
      return fail(fmt::format("unknown option '{}' (tolm --help lists the options)", arg));
    } else {
      return fail(fmt::format("unexpected argument '{}' (tolm --help lists the options)", arg));
    }
  }
  return line;
}

std::string usage_text() {
  // The action names in lines that fit a terminal of 80 columns, under the option's text.
  constexpr std::string_view kIndent = "                 ";
  constexpr std::size_t kWidth = 79;
  std::string names(kIndent);
  // line_start is where the current output line begins in names, so names.size() - line_start is
  // that line's width so far.
  std::size_t line_start = 0;
  for (const auto& a : kHotkeyActions) {
    if (!runs_as_action(a)) continue;
    // The first name follows the indent with no separator.
    if (names.size() > kIndent.size()) {
      // Room for the name and the comma that would follow it.
      if (names.size() - line_start + 2 + a.name.size() + 1 > kWidth) {
        names += ",\n";
        line_start = names.size();
        names += kIndent;
      } else {
        names += ", ";
      }
    }
    names += a.name;
  }
  return fmt::format(
      "Usage: tolm [--action NAME]\n"
      "       tolm --help | --version\n"
      "\n"
      "Starts Tolm, the desktop assistant for live job interviews, or shows the\n"
      "window of the copy that runs already.\n"
      "\n"
      "  --action NAME  run the hotkey action NAME as if its hotkey were pressed: in\n"
      "                 the running copy, or in the one this starts once it is up.\n"
      "                 NAME is one of:\n"
      "{}\n"
      "  -h, --help     print this text and exit\n"
      "      --version  print the version and exit\n",
      names);
}

std::string version_text() {
  return fmt::format("{} {}\n", web::config::kProductName, web::config::kVersion);
}

Result<std::optional<std::string>> action_argument(const std::vector<std::string>& args) {
  // Parse errors pass through as they are, and the help and version flags are dropped here.
  auto line = TRY(parse_command_line(args));
  return line.action;
}

void run_when_up(Application& app, std::optional<std::string> action) {
  if (!action) return;
  // The name moves into the lambda, but app is captured by reference, so the Application must
  // outlive the queued call.
  app.when_up([&app, action = std::move(*action)] { on_global_shortcut(app, action, true); });
}

void on_second_start(Application& app, const std::vector<std::string>& args) {
  auto action = action_argument(args);
  if (!action) {
    log::line("tavik: ", action.error().display());
    return;
  }
  if (!*action) {
    show_main_window(app);
    return;
  }
  // A second start's action waits in the same queue as a first start's, so it cannot run before
  // set-up ends.
  run_when_up(app, std::move(*action));
}

std::string hotkey_notice(bool wayland, bool desktop_binds,
                          const std::vector<std::string>& not_bound) {
  if (!wayland) return "";
  constexpr std::string_view kGrabs =
      "work only while an X11 window has the focus (Tolm's own, or another program's that runs "
      "through XWayland)";
  constexpr std::string_view kAdvice =
      "For the other apps, add shortcuts in your desktop's keyboard settings that run `tolm "
      "--action NAME` (for example `tolm --action overlay-toggle`), NAME one of: {}.";
  // There are three cases: the desktop binds every hotkey, the desktop binds some or none of them,
  // or there are no desktop shortcuts at all.
  if (desktop_binds && not_bound.empty())
    return "Wayland session: your desktop binds Tolm's hotkeys itself (its global shortcuts) and "
           "may ask you to confirm them; where it bound another key or none, the list says so, "
           "and its keyboard settings can change them.";
  if (desktop_binds) {
    // A desktop that refused them all (GNOME's portal handing them to another desktop's backend)
    // binds none of them, whatever it offers.
    const bool none = std::ranges::all_of(kHotkeyActions, [&](const HotkeyAction& a) {
      return std::ranges::find(not_bound, a.name) != not_bound.end();
    });
    std::string out = fmt::format(
        fmt::runtime(
            none
                ? "Wayland session: your desktop offers global shortcuts but bound none of Tolm's "
                  "hotkeys: it did not bind {}. Tolm grabs those keys itself, and they {}."
                : "Wayland session: your desktop binds Tolm's hotkeys itself (its global "
                  "shortcuts), but it did not bind {}. Tolm grabs those keys itself, and they {}."),
        joined(not_bound), kGrabs);
    // The advice lists only unbound actions that can run as --action. When push-to-talk is the
    // only unbound one, names is empty and no advice is added.
    const std::string names = action_names(&not_bound);
    if (!names.empty()) out += " " + fmt::format(fmt::runtime(kAdvice), names);
    if (std::ranges::find(not_bound, "push-to-talk") != not_bound.end())
      out += " Push-to-talk needs a held key and cannot be bound this way.";
    return out;
  }
  return fmt::format(
      "Wayland session: Tolm's hotkeys {}. {} Push-to-talk needs a held key and cannot be bound "
      "this way.",
      kGrabs, fmt::format(fmt::runtime(kAdvice), action_names()));
}

std::string hotkey_notice(Application& app) {
  shell::App* shell = app.shell();
  // desktop_unbound_actions is called only when the desktop binds shortcuts; otherwise the list
  // stays empty.
  const bool desktop = shell && shell->desktop_shortcuts();
  std::string out =
      hotkey_notice(desktop::wayland_session(), desktop,
                    desktop ? desktop_unbound_actions(app) : std::vector<std::string>());
  // The hotkey's refusal has no window to be said in.
  if (desktop::click_through_refused())
    out += std::string(out.empty() ? "" : " ") +
           "The overlay-click-through hotkey does nothing here: this desktop keeps sending clicks "
           "to the overlay, so click-through is not available.";
  return out;
}

}  // namespace tolm::app

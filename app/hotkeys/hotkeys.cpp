/*
 * Turns the action table into binding maps, parses combination texts into modifier bits and X key
 * symbols, and registers a whole map either as the shell's grabs or through the desktop's shortcut
 * service, then with the forced-hotkey hook. Each registration first lets the previous grabs go
 * and releases a held push-to-talk, then walks the map in action order, gathers every failure into
 * one "; "-joined text, and passes the combinations it took to the hook. hotkeys_set checks all
 * pairs first and falls back to the previous map when registering the new one fails. A suspension
 * lives in file-level state on the main thread and drops every grab until the next registration, a
 * page leaving, or a timer; its serial lets a stale timer see that it no longer applies.
 */
#include "app/hotkeys/hotkeys.h"

#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/hotkeys/desktop_shortcuts.h"
#include "app/hotkeys/hotkey_actions.h"
#include "app/hotkeys/hotkey_hook.h"
#include "app/hotkeys/key_names.h"
#include "app/windows/window_ops.h"
#include "base/log.h"
#include "base/rt.h"

namespace tolm::app {

// The match is exact: case and blanks are not forgiven here, unlike in combination texts.
bool is_hotkey_action(std::string_view action) {
  return find_hotkey_action(action) != nullptr;
}

// The map orders by name, not by table order, which is why in_action_order exists.
HotkeyMap default_hotkey_bindings() {
  HotkeyMap map;
  for (const auto& a : kHotkeyActions) map.emplace(a.name, a.keys);
  return map;
}

// Stored entries replace defaults only for known actions, so a stale name is dropped: stored
// {"listen-toggle": "f9", "old": "f1"} gives the defaults with listen-toggle on "f9" and no "old".
// Nothing is parsed here.
HotkeyMap effective_hotkey_bindings(const Settings& settings) {
  HotkeyMap map = default_hotkey_bindings();
  for (const auto& [action, combination] : settings.hotkeys)
    if (is_hotkey_action(action)) map[action] = combination;
  return map;
}

// Reads the settings file anew on every call.
HotkeyMap effective_hotkey_bindings() {
  return effective_hotkey_bindings(settings_load());
}

// Table actions absent from the map are skipped; names outside the table follow in the map's name
// order. For example, {"zzz", "session-end", "answer-latest"} comes out as answer-latest,
// session-end, zzz.
std::vector<std::pair<std::string, std::string>> in_action_order(const HotkeyMap& map) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(map.size());
  for (const auto& a : kHotkeyActions)
    if (auto it = map.find(std::string(a.name)); it != map.end()) out.emplace_back(*it);
  for (const auto& pair : map)
    if (!is_hotkey_action(pair.first)) out.emplace_back(pair);
  return out;
}

namespace {

// Takes a lower-cased token. Letters and digits are offsets from XK_a and XK_0, which X numbers in
// order; "f1".."f24" are offsets from XK_F1; "numpad0".."numpad9" are offsets from XK_KP_0;
// anything else goes to the shared name table.
std::optional<std::uint32_t> key_symbol(std::string_view token) {
  if (token.size() == 1) {
    const char c = token[0];
    if (c >= 'a' && c <= 'z') return XK_a + static_cast<std::uint32_t>(c - 'a');
    if (c >= '0' && c <= '9') return XK_0 + static_cast<std::uint32_t>(c - '0');
  }
  // One or two digits after 'f' with no leading zero, so "f0" and "f01" fail the shape. "f25"
  // passes the shape but fails the range and falls through to the table; "f12" gives XK_F1 + 11.
  if (token.size() >= 2 && token[0] == 'f' &&
      std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      token.size() <= 3 && token[1] != '0') {
    const int n = std::atoi(std::string(token.substr(1)).c_str());
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<std::uint32_t>(n - 1);
  }
  // Only "numpad" plus one digit; "numpadadd" is nine characters long and reaches the table
  // instead.
  if (token.size() == 7 && token.starts_with("numpad") && token[6] >= '0' && token[6] <= '9')
    return XK_KP_0 + static_cast<std::uint32_t>(token[6] - '0');
  if (const KeyName* k = find_key_name(token)) return k->keysym;
  return std::nullopt;
}

// Keys by X's names ("ssharp", "plus", "Cyrillic_a"): what the recorder writes for a key of the
// layout that has no name of ours. Modifier and lock keys are no main key.
std::optional<std::uint32_t> x_key_symbol(std::string_view raw) {
  // A result of 0 means X knows no such name. The two ranges are contiguous blocks of X symbols:
  // the modifiers with Caps and Shift Lock, and the ISO lock and group keys.
  const std::uint32_t sym = keysym_of_x_name(raw);
  if (sym == 0 || (sym >= XK_Shift_L && sym <= XK_Hyper_R) ||
      (sym >= XK_ISO_Lock && sym <= XK_ISO_Last_Group_Lock))
    return std::nullopt;
  return sym;
}

// Strips spaces and tabs from both ends; an empty or all-blank token gives an empty view.
std::string_view trimmed(std::string_view token) {
  const auto first = token.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return token.substr(first, token.find_last_not_of(" \t") - first + 1);
}

std::string lower_trimmed(std::string_view token) {
  std::string out(trimmed(token));
  // tolower goes through unsigned char because passing it a negative char is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Splits on every "+", so "ctrl++" yields an empty token and fails; the plus key itself can only
// be written by a name. Modifiers are ORed together, so a repeated modifier is harmless. Trace of
// "Ctrl + Shift + Space": the tokens ctrl, shift and space give Ctrl|Shift, XK_space and key
// "space".
Result<Combination> parse_combination(std::string_view text) {
  Combination combo;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view raw =
        trimmed(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    const std::string token = lower_trimmed(raw);
    if (token.empty()) return fail(std::string("empty key name"));
    // Modifier words are tried first, so a modifier name can never become the main key.
    if (auto bit = modifier_bit(token)) {
      if (have_key) return fail(fmt::format("modifier '{}' after the key", token));
      combo.modifiers |= *bit;
    } else if (auto sym = key_symbol(token); sym || (sym = x_key_symbol(raw))) {
      if (have_key) return fail(fmt::format("more than one key ('{}' and '{}')", combo.key, token));
      have_key = true;
      combo.keysym = *sym;
      combo.key = token;
    } else {
      return fail(fmt::format("unknown key '{}'", token));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // "ctrl+shift" ends here.
  if (!have_key) return fail(std::string("no key after the modifiers"));
  return combo;
}

// Returns empty without a shell, or for a code outside the layout table (key code 0).
std::string layout_key_name(Application& app, std::string_view code) {
  shell::App* shell = app.shell();
  const unsigned keycode = layout_key_code(code);
  if (!shell || keycode == 0) return {};
  return combination_key_name(shell->layout_keysym(keycode));
}

void release_push_to_talk(Application& app) {
  // exchange clears the flag and returns its old value, so a second call sends nothing.
  if (!app.state().ptt_held->exchange(false)) return;
  send_event(app.events(), kPtt, json::Json(false));
}

namespace {

// Without a shell, every combination of the map fails with this reason.
const std::string kNoShell = "the desktop shell is not running";
// The reason's end for a combination the desktop left to the program's own grab (no ";": the
// page splits the items there).
constexpr std::string_view kGrabbedOnly =
    " (grabbed instead: it works while an X11 window has the focus)";
constexpr std::string_view kGrabbedAsWell =
    " (grabbed as well: it works while an X11 window has the focus)";

// The desktop's bindings go first, then the shell's grabs.
shell::OpResult ungrab_all(Application& app) {
  shell::App* shell = app.shell();
  unbind_desktop_hotkeys(app);
  return shell ? shell->ungrab_hotkeys() : shell::OpResult{};
}

// The window whose page suspended the hotkeys, while they are suspended. Main thread only.
struct Suspension {
  Application* app = nullptr;
  std::string window;
  std::uint64_t serial = 0;  // tells a time limit whether its suspension still holds
  // Aborted when the suspension ends, so its sleep does not run on and try to resume.
  rt::TaskHandle limit;
};
// Empty while nothing is suspended; it holds at most one suspension, so a new one replaces the
// old. g_suspensions counts every suspension made, so serials start at 1.
std::optional<Suspension> g_suspension;
std::uint64_t g_suspensions = 0;

// Leaves alone a suspension that belongs to another Application; aborts the timer before dropping
// the record.
void end_suspension(Application& app) {
  if (!g_suspension || g_suspension->app != &app) return;
  g_suspension->limit.abort();
  g_suspension.reset();
}

void resume_suspended(Application& app) {
  // As `hotkeys_suspend` false would have: the outcome has no one to go to.
  (void)register_hotkeys(app, effective_hotkey_bindings());
}

}  // namespace

namespace {

// Where the desktop binds shortcuts itself it is asked for every action, and whatever it does not
// bind is grabbed as well, so that its key works at least while an X11 window has the focus.
// Until it answers everything is grabbed.
Result<> register_with_desktop(Application& app, const HotkeyMap& map) {
  // The shell is used unchecked: register_hotkeys comes here only when it exists.
  shell::App* shell = app.shell();
  TRY(shell->ungrab_hotkeys());
  // A held push-to-talk lost its release with its grab.
  release_push_to_talk(app);
  // The callback holds a copy of `map`, so it outlives this call, and it re-registers with that
  // map on every answer from the desktop.
  bind_desktop_hotkeys(app, map, [&app, map] {
    // The desktop's answer, or a change made in its settings: the grabs follow it.
    auto done = register_hotkeys(app, map);
    app.state().hotkey_errors.set(done ? std::string() : done.error().display());
  });
  std::string errors;
  std::vector<Combination> taken;
  // Builds the same "action (combination): reason" items, joined by "; ", that register_hotkeys
  // builds.
  auto item = [&](const std::string& action, const std::string& combination,
                  const std::string& reason) {
    if (!errors.empty()) errors += "; ";
    errors += fmt::format("{} ({}): {}", action, combination, reason);
  };
  using Kind = DesktopBinding::Kind;
  for (const auto& [action, combination] : in_action_order(map)) {
    auto combo = parse_combination(combination);
    if (!combo) {
      item(action, combination, combo.error().display());
      continue;
    }
    const DesktopBinding desktop = desktop_binding_of(app, action);
    // The desktop serves the action: it is not grabbed but is still listed in `taken`, as a
    // successful grab would be.
    if (desktop.kind == Kind::kBound) {
      taken.push_back(*combo);
      continue;
    }
    auto grabbed = shell->grab_hotkey(
        combo->modifiers, combo->keysym,
        [&app, name = action](bool pressed) { on_global_shortcut(app, name, pressed); });
    // While the desktop has not answered, a successful grab is silent and only a failed one is
    // reported. The elsewhere and refused cases are reported even when the grab works, with the
    // grab's outcome appended.
    if (grabbed) taken.push_back(*combo);
    if (desktop.kind == Kind::kPending && grabbed) continue;
    if (desktop.kind == Kind::kPending)
      item(action, combination, grabbed.error().display());
    else if (desktop.kind == Kind::kElsewhere)
      // The desktop's key fires it anywhere; the combination of the map, which the desktop
      // keeps from it (Plasma keeps the key it gave first), at least while an X11 window has
      // the focus.
      item(action, combination,
           fmt::format("the desktop bound it to {}{}", desktop.text,
                       grabbed
                           ? std::string(kGrabbedAsWell)
                           : fmt::format(", and the grab failed: {}", grabbed.error().display())));
    else if (grabbed)
      item(action, combination, desktop.text + std::string(kGrabbedOnly));
    else
      item(action, combination,
           fmt::format("{}, and the grab failed: {}", desktop.text, grabbed.error().display()));
  }
  // Runs even when items failed, so the combinations that worked still reach the hook;
  // hotkey_force is read anew from the file.
  configure_keyboard_hook(app, map, settings_load().hotkey_force, taken);
  if (!errors.empty()) return fail(std::move(errors));
  return {};
}

}  // namespace

Result<> register_hotkeys(Application& app, const HotkeyMap& map) {
  shell::App* shell = app.shell();
  end_suspension(app);  // any registration ends it
  // The desktop path is taken only when a shell exists and offers desktop shortcuts.
  if (shell && shell->desktop_shortcuts()) return register_with_desktop(app, map);
  TRY(ungrab_all(app));
  // A held push-to-talk lost its release with its grab.
  release_push_to_talk(app);
  std::string errors;
  std::vector<Combination> grabbed;
  for (const auto& [action, combination] : in_action_order(map)) {
    auto combo = parse_combination(combination);
    // The first failure wins: a parse error, then a missing shell, then the grab's own result.
    shell::OpResult done = !combo   ? std::unexpected(std::move(combo.error()))
                           : !shell ? fail(kNoShell)
                                    : shell->grab_hotkey(combo->modifiers, combo->keysym,
                                                         [&app, name = action](bool pressed) {
                                                           on_global_shortcut(app, name, pressed);
                                                         });
    // Only the combinations that were grabbed go to the hook's list.
    if (done) {
      grabbed.push_back(*combo);
      continue;
    }
    if (!errors.empty()) errors += "; ";
    errors += fmt::format("{} ({}): {}", action, combination, done.error());
  }
  configure_keyboard_hook(app, map, settings_load().hotkey_force, grabbed);
  if (!errors.empty()) return fail(std::move(errors));
  return {};
}

Result<> hotkeys_set(Application& app, AppState& state,
                     const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Every pair is checked before anything changes, so one bad pair leaves the grabs, the state and
  // the file untouched.
  for (const auto& [action, combination] : pairs) {
    if (!is_hotkey_action(action)) return fail(fmt::format("unknown action '{}'", action));
    if (auto combo = parse_combination(combination); !combo)
      return fail(fmt::format("{}: bad shortcut '{}': {}", action, combination, combo.error()));
  }
  // Built from the defaults, so an action missing from `pairs` returns to its default instead of
  // keeping its stored value.
  HotkeyMap next = default_hotkey_bindings();
  for (const auto& [action, combination] : pairs) next[action] = combination;
  const HotkeyMap previous = state.hotkeys.get();

  auto done = register_hotkeys(app, next);
  // Any failed item, even one combination out of many, refuses the whole set. The previous map is
  // registered again and its outcome goes to hotkey_errors; the state and file are not touched,
  // and the first error is returned.
  if (!done) {
    auto again = register_hotkeys(app, previous);
    state.hotkey_errors.set(again ? std::string() : again.error().display());
    return std::unexpected(std::move(done.error()));
  }
  state.hotkey_errors.set(std::string());
  state.hotkeys.set(next);
  // Reloads the file so that settings other than the hotkeys are kept.
  Settings settings = settings_load();
  settings.hotkeys = std::move(next);
  settings_store(settings);
  return {};
}

Result<> hotkeys_suspend(Application& app, bool on, std::string_view window,
                         std::chrono::milliseconds limit) {
  // Registering also ends the suspension, through register_hotkeys.
  if (!on) return register_hotkeys(app, effective_hotkey_bindings());
  // The desktop's own bindings stay, their presses dropped meanwhile: Plasma 5.27 never gives a
  // session made after them the keys they had.
  if (shell::App* shell = app.shell()) TRY(shell->ungrab_hotkeys());
  release_push_to_talk(app);
  // The hook gets an empty map with force off, so no forced binding fires meanwhile.
  configure_keyboard_hook(app, {}, false, std::vector<Combination>());
  // Ends any earlier suspension and aborts its timer before the new serial is taken.
  end_suspension(app);
  const std::uint64_t serial = ++g_suspensions;
  g_suspension = Suspension{&app, std::string(window), serial, {}};
  // The timer sleeps off the main thread and then posts back to it. The app-and-serial check runs
  // there, so the timer of a replaced or ended suspension does nothing; when the sleep reports
  // false, nothing is posted.
  g_suspension->limit = rt::spawn([&app, serial, limit](std::stop_token stop) {
    if (!rt::sleep_for(limit, stop)) return;
    app.post_to_main([&app, serial] {
      if (g_suspension && g_suspension->app == &app && g_suspension->serial == serial)
        resume_suspended(app);
    });
  });
  return {};
}

bool hotkeys_suspended(Application& app) {
  return g_suspension && g_suspension->app == &app;
}

void resume_hotkeys_when_page_leaves(Application& app) {
  for (std::string_view label : {"main", "overlay"}) {
    shell::Window* w = app.window(label);
    if (!w) continue;
    w->on_event([&app, label = std::string(label)](const shell::WindowEvent& e) {
      using shell::WindowEventKind;
      // Only the events of a page leaving or going out of sight count; every other kind returns.
      switch (e.kind) {
        case WindowEventKind::PageGone:
        case WindowEventKind::Destroyed:
        case WindowEventKind::Hidden:
        case WindowEventKind::Minimized:
          break;
        default:
          return;
      }
      // Only the window that suspended can end it: with a suspension from "overlay", hiding "main"
      // does nothing.
      if (!g_suspension || g_suspension->app != &app || g_suspension->window != label) return;
      resume_suspended(app);
    });
  }
}

void follow_keyboard_changes(Application& app) {
  shell::App* shell = app.shell();
  // Without a shell no layout change is watched.
  if (!shell) return;
  shell->on_keyboard_change([&app] {
    // While suspended nothing is grabbed, and resuming registers anew, so the change can wait.
    if (hotkeys_suspended(app)) return;
    AppState& state = app.state();
    auto done = register_hotkeys(app, state.hotkeys.get());
    std::string errors = done ? std::string() : done.error().display();
    // An unchanged outcome is neither logged nor set, so repeated layout switches with the same
    // failure log once.
    if (errors == state.hotkey_errors.get()) return;
    if (!errors.empty())
      log::line("tavik: ", fmt::format("some hotkeys failed to register: {}", errors));
    state.hotkey_errors.set(std::move(errors));
  });
}

void hotkey_force_set(Application& app, bool on) {
  Settings settings = settings_load();
  settings.hotkey_force = on;
  settings_store(settings);
  // The grabs are not touched; the hook gets the file's bindings, not the state's.
  configure_keyboard_hook(app, effective_hotkey_bindings(), on);
}

}  // namespace tolm::app

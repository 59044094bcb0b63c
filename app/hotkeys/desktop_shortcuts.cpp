#include "app/hotkeys/desktop_shortcuts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>

#include "app/hotkeys/hotkey_actions.h"

namespace tolm::app {

namespace {

// What the desktop shows beside each shortcut in its settings.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kDescriptions{{
    {"answer-latest", "Answer the latest question"},
    {"listen-toggle", "Start or stop listening"},
    {"session-end", "End the session"},
    {"overlay-click-through", "Overlay: click-through on or off"},
    {"overlay-opacity-up", "Overlay: more opaque"},
    {"overlay-opacity-down", "Overlay: more transparent"},
    {"overlay-prev", "Overlay: jump to the newest answer"},
    {"overlay-back", "Overlay: previous answer"},
    {"overlay-forward", "Overlay: next answer"},
    {"overlay-scroll", "Overlay: scroll at reading pace"},
    {"overlay-chat", "Overlay: ask a typed question"},
    {"overlay-toggle", "Show or hide the overlay"},
    {"panic-hide", "Hide every window"},
    {"push-to-talk", "Push to talk (hold)"},
    {"snap-add", "Snap the screen onto the stack"},
    {"solve-screen", "Solve the problem on screen"},
    {"solve-region", "Solve a region of the screen"},
    {"solve-clipboard", "Solve the copied problem"},
    {"retry-tle", "Retry the solve: time limit exceeded"},
    {"retry-wa", "Retry the solve: wrong answer"},
    {"retry-rte", "Retry the solve: runtime error"},
}};

std::string description(std::string_view action) {
  for (const auto& [a, text] : kDescriptions)
    if (a == action) return std::string(text);
  return std::string(action);
}

// The desktop's words for modifiers and keys (its settings show "Meta+=" where we say
// "super+equal").
constexpr std::pair<std::string_view, std::string_view> kSynonyms[] = {
    {"control", "ctrl"},    {"meta", "super"},  {"logo", "super"},    {"return", "enter"},
    {"esc", "escape"},      {"del", "delete"},  {"ins", "insert"},    {"pgup", "pageup"},
    {"pgdown", "pagedown"}, {"=", "equal"},     {"-", "minus"},       {",", "comma"},
    {".", "period"},        {"/", "slash"},     {"\\", "backslash"},  {";", "semicolon"},
    {"'", "quote"},         {"`", "backquote"}, {"[", "bracketleft"}, {"]", "bracketright"},
};

// Whether the desktop's description of a trigger names `combo`.
bool names(std::string_view trigger, const Combination& combo) {
  std::string ours;
  std::size_t start = 0;
  while (start <= trigger.size()) {
    const std::size_t plus = std::min(trigger.find('+', start), trigger.size());
    std::string token;
    for (char c : trigger.substr(start, plus - start))
      if (c != ' ') token += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [theirs, mine] : kSynonyms)
      if (token == theirs) token = mine;
    if (!ours.empty()) ours += '+';
    ours += token;
    start = plus + 1;
  }
  auto read = parse_combination(ours);
  return read && read->modifiers == combo.modifiers && read->keysym == combo.keysym;
}

// The map the desktop holds for the program (its state) and what it answered, while it holds
// one. Main thread only.
struct Held {
  std::weak_ptr<AppState> state;
  HotkeyMap map;
  std::optional<std::string> answer;  // the error items; none until the desktop answers
  bool of(const Application& app) const {
    auto mine = state.lock();
    return mine && mine == app.shared_state();
  }
};
std::optional<Held> g_held;

}  // namespace

std::string desktop_binding_errors(
    const HotkeyMap& map, const std::vector<std::pair<std::string, std::string>>& granted) {
  std::string errors;
  for (const auto& [action, combination] : in_action_order(map)) {
    auto combo = parse_combination(combination);
    if (!combo) continue;  // never asked for: reported when the map was bound
    auto it = std::ranges::find_if(granted, [&](const auto& g) { return g.first == action; });
    std::string reason;
    if (it == granted.end())
      reason = "the desktop did not bind it";
    else if (it->second.empty())
      reason = "the desktop bound no key to it";
    else if (!names(it->second, *combo))
      reason = fmt::format("the desktop bound it to {}", it->second);
    else
      continue;
    if (!errors.empty()) errors += "; ";
    errors += fmt::format("{} ({}): {}", action, combination, reason);
  }
  return errors;
}

Result<> bind_desktop_hotkeys(Application& app, const HotkeyMap& map,
                              std::vector<Combination>& bound) {
  std::string errors;
  std::vector<shell::DesktopShortcut> asked;
  for (const auto& [action, combination] : in_action_order(map)) {
    auto combo = parse_combination(combination);
    if (!combo) {
      if (!errors.empty()) errors += "; ";
      errors += fmt::format("{} ({}): {}", action, combination, combo.error());
      continue;
    }
    bound.push_back(*combo);
    asked.push_back({action, description(action), combo->modifiers, combo->keysym});
  }
  auto answered = [&]() -> Result<> {
    std::string all = errors;
    if (g_held->answer && !g_held->answer->empty())
      all += (all.empty() ? "" : "; ") + *g_held->answer;
    if (!all.empty()) return fail(std::move(all));
    return {};
  };
  if (g_held && g_held->of(app) && g_held->map == map) return answered();

  shell::App* shell = app.shell();
  // A held push-to-talk loses its release with the shortcuts bound before.
  release_push_to_talk(app);
  g_held = Held{app.shared_state(), map, std::nullopt};
  shell->bind_desktop_shortcuts(
      std::move(asked),
      [&app, map, errors](Result<std::vector<std::pair<std::string, std::string>>> granted) {
        std::string report;
        if (granted) {
          report = desktop_binding_errors(map, *granted);
        } else {
          for (const auto& [action, combination] : in_action_order(map)) {
            if (!parse_combination(combination)) continue;
            if (!report.empty()) report += "; ";
            report += fmt::format("{} ({}): {}", action, combination, granted.error());
          }
        }
        if (g_held && g_held->of(app) && g_held->map == map) g_held->answer = report;
        std::string all = errors;
        if (!report.empty()) all += (all.empty() ? "" : "; ") + report;
        app.state().hotkey_errors.set(std::move(all));
      },
      [&app](const std::string& action, bool pressed) {
        on_global_shortcut(app, action, pressed);
      });
  if (!errors.empty()) return fail(std::move(errors));
  return {};
}

void unbind_desktop_hotkeys(Application& app) {
  if (!g_held || !g_held->of(app)) return;
  g_held.reset();
  if (shell::App* shell = app.shell()) shell->bind_desktop_shortcuts({}, {}, {});
}

}  // namespace tolm::app

/*
 * Asks the desktop's shortcut service to bind the hotkey map, and reads back what it made of each
 * action. One module-wide record holds the map last asked for, the application state it belongs to
 * and the desktop's answer. bind_desktop_hotkeys replaces the record, its answer callback fills
 * it, and the readers compare the desktop's trigger text, rewritten into the program's words, with
 * the wanted combination.
 */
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

// Falls back to the action's own name when the action table has no entry for it.
std::string description(std::string_view action) {
  const HotkeyAction* a = find_hotkey_action(action);
  return std::string(a ? a->description : action);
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
  // Splits the trigger at each '+', drops spaces, lower-cases each token, maps desktop words
  // through kSynonyms and rejoins, so "LOGO+a" becomes "super+a". Allowing start == size gives a
  // trailing '+' one empty final token.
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
  // None until the desktop answers; its refusal as an error.
  std::optional<Result<std::vector<std::pair<std::string, std::string>>>> answer;
  // A record made for another AppState, or one whose state is already gone, counts as holding
  // nothing.
  bool of(const Application& app) const {
    auto mine = state.lock();
    return mine && mine == app.shared_state();
  }
};
std::optional<Held> g_held;

}  // namespace

DesktopBinding desktop_binding(const std::string& action, const Combination& combination,
                               const std::vector<std::pair<std::string, std::string>>& granted) {
  using Kind = DesktopBinding::Kind;
  auto it = std::ranges::find_if(granted, [&](const auto& g) { return g.first == action; });
  // Only the first entry for the action counts; an empty trigger means declined, and a different
  // trigger is reported as the desktop wrote it.
  if (it == granted.end()) return {Kind::kNotBound, "the desktop did not bind it"};
  if (it->second.empty()) return {Kind::kNotBound, "the desktop bound no key to it"};
  if (!names(it->second, combination)) return {Kind::kElsewhere, it->second};
  return {Kind::kBound, ""};
}

void bind_desktop_hotkeys(Application& app, const HotkeyMap& map, std::function<void()> answered) {
  // Skips the request when this application's record already holds an equal map, answered or not.
  if (g_held && g_held->of(app) && g_held->map == map) return;
  std::vector<shell::DesktopShortcut> asked;
  for (const auto& [action, combination] : in_action_order(map))
    if (auto combo = parse_combination(combination))
      asked.push_back({action, description(action), combo->modifiers, combo->keysym});
  // A held push-to-talk loses its release with the shortcuts bound before.
  release_push_to_talk(app);
  // The record is replaced before asking, so an answer carrying a different captured map (an
  // earlier request's) fails the callback's check and is dropped.
  g_held = Held{app.shared_state(), map, std::nullopt};
  app.shell()->bind_desktop_shortcuts(
      std::move(asked),
      [&app, map, answered = std::move(answered)](
          Result<std::vector<std::pair<std::string, std::string>>> granted) {
        if (!g_held || !g_held->of(app) || g_held->map != map) return;
        g_held->answer = std::move(granted);
        if (answered) answered();
      },
      [&app](const std::string& action, bool pressed) {
        // A recording holds the hotkeys off; the desktop keeps its keys meanwhile.
        if (!hotkeys_suspended(app)) on_global_shortcut(app, action, pressed);
      });
}

DesktopBinding desktop_binding_of(Application& app, const std::string& action) {
  // Pending until the desktop answers, and for actions absent from the held map or whose text does
  // not parse; a refused request reports every action as not bound, with the refusal's text.
  if (!g_held || !g_held->of(app) || !g_held->answer) return {};
  auto it = g_held->map.find(action);
  if (it == g_held->map.end()) return {};
  auto combo = parse_combination(it->second);
  if (!combo) return {};
  const auto& answer = *g_held->answer;
  if (!answer) return {DesktopBinding::Kind::kNotBound, answer.error().display()};
  return desktop_binding(action, *combo, *answer);
}

std::vector<std::string> desktop_unbound_actions(Application& app) {
  std::vector<std::string> out;
  if (!g_held || !g_held->of(app)) return out;
  for (const auto& [action, combination] : in_action_order(g_held->map))
    if (desktop_binding_of(app, action).kind == DesktopBinding::Kind::kNotBound)
      out.push_back(action);
  return out;
}

void unbind_desktop_hotkeys(Application& app) {
  if (!g_held || !g_held->of(app)) return;
  g_held.reset();
  // The record is cleared first; the empty request goes out only while a shell exists.
  if (shell::App* shell = app.shell()) shell->bind_desktop_shortcuts({}, {}, {});
}

}  // namespace tolm::app

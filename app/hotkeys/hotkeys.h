#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/hotkeys/hotkey_table.h"
#include "app/settings.h"
#include "app/state.h"

// The hotkey bindings: the actions of `kHotkeyActions` with their default combinations, the
// combination text, and registering a whole map with the global-shortcut service and the
// forced-hotkey hook.
namespace tolm::app {

using HotkeyMap = std::map<std::string, std::string>;

bool is_hotkey_action(std::string_view action);

HotkeyMap default_hotkey_bindings();
// The defaults overlaid by the stored bindings of known actions, unvalidated.
HotkeyMap effective_hotkey_bindings(const Settings& settings);
// The same from the settings file as it is now.
HotkeyMap effective_hotkey_bindings();

// The pairs of `map` with the table's actions first, in table order, then any others by name, so
// that texts built by walking a map read the same every time.
std::vector<std::pair<std::string, std::string>> in_action_order(const HotkeyMap& map);

// A combination as the global-shortcut service reads it: modifier bits (shell::kMod*), the main
// key's X key symbol and its name in lower case.
struct Combination {
  std::uint8_t modifiers = 0;
  std::uint32_t keysym = 0;
  std::string key;
  friend bool operator==(const Combination&, const Combination&) = default;
};

// Tokens joined by "+", modifiers first, one main key last; case and blanks around a token do
// not matter. The error text names what is wrong.
Result<Combination> parse_combination(std::string_view text);

// The name a combination gives the key that a page's key code (KeyboardEvent.code) names, by
// the symbol it gives unshifted on the keyboard's active layout: "z" for the German layout's key
// where the US one has y. Empty for a key of no such place or a symbol of no name. Main thread.
std::string layout_key_name(Application& app, std::string_view code);

// Grabs every combination of `map` (after letting the previous ones go) and hands the same map
// to the forced-hotkey hook with the settings file's `hotkey_force`. The failed combinations
// as one text of "{action} ({combination}): {reason}" items joined by "; "; when letting go
// fails, that text alone and nothing else is done. Main thread; no state lock is held.
Result<> register_hotkeys(Application& app, const HotkeyMap& map);

// Push-to-talk held while its key path is torn down would keep the microphone live: clears
// the flag and sends `ptt` false when it was set.
void release_push_to_talk(Application& app);

// Checks every pair, registers the defaults overlaid by `pairs`, and on success keeps and
// saves the new map; on a failed registration the previous map is registered again.
Result<> hotkeys_set(Application& app, AppState& state,
                     const std::vector<std::pair<std::string, std::string>>& pairs);

// How long a suspension holds when nothing asks for it again: a recording left open in a page
// must not keep every hotkey off.
inline constexpr std::chrono::milliseconds kSuspensionLimit{30'000};

// On: every grab and forced binding is let go (the state and file stay as they are; the
// desktop's own bindings stay, and their presses run nothing meanwhile), until
// the next registration, until the page of `window` leaves (see below), or until `limit` passes
// without another suspension. Off: the bindings of the settings file are registered again;
// their outcome is answered, not stored.
Result<> hotkeys_suspend(Application& app, bool on, std::string_view window = "main",
                         std::chrono::milliseconds limit = kSuspensionLimit);

// Whether `hotkeys_suspend` on holds for `app` now. Main thread.
bool hotkeys_suspended(Application& app);

// A page that suspended the hotkeys and then went (reloaded, crashed, its window destroyed) or
// went out of sight (its window hidden or minimised) may never end the suspension: watches
// `main` and `overlay` and resumes for them.
void resume_hotkeys_when_page_leaves(Application& app);

// When the keyboard's layout or active group changes, the bindings of the state are registered
// again, so that each combination is the key that shows it now; the outcome replaces
// `hotkey_errors` as any registration's does, with one line when it brings a new failure. A
// suspension is left alone: resuming registers anew.
void follow_keyboard_changes(Application& app);

// Stores `hotkey_force` and switches the hook over the bindings of the settings file; the
// grabs stay as they are.
void hotkey_force_set(Application& app, bool on);

}  // namespace tolm::app

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/hotkeys/hotkeys.h"

// The hotkeys as shortcuts that the desktop binds itself (its GlobalShortcuts portal, offered by
// some desktops in a Wayland session, where the X11 grabs reach only XWayland's windows): each
// action with its combination as the preferred trigger. The desktop may bind other keys (the
// user's choice in its dialog or settings); what it bound goes to the hotkey errors.
namespace tolm::app {

// Where the desktop did not bind an action of `map` to its combination: one
// "{action} ({combination}): {reason}" item each, joined by "; " in action order; empty when
// every action has its combination. `granted` holds each action with the trigger the desktop
// describes (empty: none), in our words or the desktop's ("Ctrl+Shift+Space", "LOGO+a").
std::string desktop_binding_errors(const HotkeyMap& map,
                                   const std::vector<std::pair<std::string, std::string>>& granted);

// Asks the desktop for every combination of `map` that parses; those that do not are the
// error items answered at once. The desktop's answer comes later, into `hotkey_errors` of the
// state. The same map again, while the desktop holds it, is not asked again: the answer is the
// one the desktop gave. `bound` gets the combinations asked for. Main thread.
Result<> bind_desktop_hotkeys(Application& app, const HotkeyMap& map,
                              std::vector<Combination>& bound);

// Lets every shortcut the desktop holds for the program go. Main thread.
void unbind_desktop_hotkeys(Application& app);

}  // namespace tolm::app

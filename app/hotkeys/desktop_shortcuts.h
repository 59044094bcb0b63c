#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/hotkeys/hotkeys.h"

// The hotkeys as shortcuts that the desktop binds itself (its GlobalShortcuts portal, offered by
// some desktops in a Wayland session, where the X11 grabs reach only XWayland's windows): each
// action with its combination as the preferred trigger. The desktop may bind other keys (the
// user's choice in its dialog or settings) or none; what it did not bind stays with the grabs.
namespace tolm::app {

// What the desktop made of one action.
struct DesktopBinding {
  enum class Kind {
    kPending,    // no answer yet
    kBound,      // bound to the combination asked for
    kElsewhere,  // bound to another trigger (`text`)
    kNotBound,   // not bound (`text` says why)
  };
  Kind kind = Kind::kPending;
  std::string text;
  friend bool operator==(const DesktopBinding&, const DesktopBinding&) = default;
};

// Reads the desktop's answer for `combination` of `action`: `granted` holds each action with the
// trigger the desktop describes (empty: none), in our words or the desktop's ("Ctrl+Shift+Space",
// "LOGO+a").
DesktopBinding desktop_binding(const std::string& action, const Combination& combination,
                               const std::vector<std::pair<std::string, std::string>>& granted);

// Asks the desktop for every combination of `map` that parses; the same map again, while the
// desktop holds it, is not asked again. `answered` runs on the main thread when the desktop has
// answered, and again whenever it changes the bindings. Main thread.
void bind_desktop_hotkeys(Application& app, const HotkeyMap& map, std::function<void()> answered);

// What the desktop made of `action` of the map it holds for the program (pending when it holds
// none or was not asked for the action). Main thread.
DesktopBinding desktop_binding_of(Application& app, const std::string& action);

// The actions of the held map that the desktop answered it would not bind, in action order.
std::vector<std::string> desktop_unbound_actions(Application& app);

// Lets every shortcut the desktop holds for the program go. Main thread.
void unbind_desktop_hotkeys(Application& app);

}  // namespace tolm::app

#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The hotkey actions, each declared once: everything else that names an action (the bindings'
// defaults, what a press does, the desktop's shortcut texts, `tolm --help`, the settings page's
// rows through `hotkey_actions_get`) reads this table, and tests hold the page's handlers and
// the manual page to it.
namespace tolm::app {

// What a press does natively before (or instead of) telling the pages.
enum class HotkeyEffect : std::uint8_t {
  Announce,       // nothing: the `hotkey` event alone, the page does the work
  ShowOverlay,    // show the overlay, then `hotkey`
  OverlayChat,    // show, make focusable and focus the overlay, then `hotkey`
  ToggleOverlay,  // no event
  ClickThrough,   // negate the stored state; `click-through` instead of `hotkey`
  PanicHide,      // no event
  RegionSelect,   // opens the region picker; no event
  PushToTalk,     // `ptt` on the press and on the release
};

// The page that acts on the action's `hotkey` event; none for the actions that send none.
enum class HotkeyPage : std::uint8_t { None, Main, Overlay };

struct HotkeyAction {
  std::string_view name;
  std::string_view keys;         // the default combination
  std::string_view label;        // the row in the settings page
  std::string_view description;  // what the desktop shows beside its shortcut
  HotkeyEffect effect;
  HotkeyPage page;
};

// Whether a press of an action with this effect sends the `hotkey` event.
constexpr bool announces(HotkeyEffect effect) {
  return effect == HotkeyEffect::Announce || effect == HotkeyEffect::ShowOverlay ||
         effect == HotkeyEffect::OverlayChat;
}

// In the order the settings page lists them.
inline constexpr HotkeyAction kHotkeyActions[] = {
    {"answer-latest", "ctrl+shift+space", "Answer latest", "Answer the latest question",
     HotkeyEffect::ShowOverlay, HotkeyPage::Main},
    {"listen-toggle", "ctrl+shift+l", "Start/stop listening", "Start or stop listening",
     HotkeyEffect::Announce, HotkeyPage::Main},
    {"session-end", "ctrl+shift+e", "End session (clears live context)", "End the session",
     HotkeyEffect::Announce, HotkeyPage::Main},
    {"overlay-click-through", "ctrl+alt+c", "Overlay click-through",
     "Overlay: click-through on or off", HotkeyEffect::ClickThrough, HotkeyPage::None},
    {"overlay-opacity-up", "ctrl+alt+equal", "Overlay opacity +", "Overlay: more opaque",
     HotkeyEffect::Announce, HotkeyPage::Main},
    {"overlay-opacity-down", "ctrl+alt+minus", "Overlay opacity \u2212",
     "Overlay: more transparent", HotkeyEffect::Announce, HotkeyPage::Main},
    {"overlay-prev", "ctrl+alt+h", "Overlay: jump to newest answer",
     "Overlay: jump to the newest answer", HotkeyEffect::Announce, HotkeyPage::Overlay},
    {"overlay-back", "ctrl+alt+p", "Overlay: previous answer (step back)",
     "Overlay: previous answer", HotkeyEffect::Announce, HotkeyPage::Overlay},
    {"overlay-forward", "ctrl+alt+n", "Overlay: next answer (step forward)", "Overlay: next answer",
     HotkeyEffect::Announce, HotkeyPage::Overlay},
    {"overlay-scroll", "ctrl+alt+s", "Overlay: auto-scroll at reading pace",
     "Overlay: scroll at reading pace", HotkeyEffect::Announce, HotkeyPage::Overlay},
    {"overlay-chat", "ctrl+alt+k", "Overlay: ask a typed question (chat)",
     "Overlay: ask a typed question", HotkeyEffect::OverlayChat, HotkeyPage::Overlay},
    {"overlay-toggle", "ctrl+shift+o", "Toggle overlay", "Show or hide the overlay",
     HotkeyEffect::ToggleOverlay, HotkeyPage::None},
    {"panic-hide", "ctrl+shift+h", "Panic hide", "Hide every window", HotkeyEffect::PanicHide,
     HotkeyPage::None},
    {"push-to-talk", "ctrl+shift+m", "Push-to-talk (hold)", "Push to talk (hold)",
     HotkeyEffect::PushToTalk, HotkeyPage::None},
    {"snap-add", "ctrl+shift+a", "Snap screen (stack)", "Snap the screen onto the stack",
     HotkeyEffect::Announce, HotkeyPage::Main},
    {"solve-screen", "ctrl+shift+s", "Solve screen", "Solve the problem on screen",
     HotkeyEffect::ShowOverlay, HotkeyPage::Main},
    {"solve-region", "ctrl+shift+r", "Solve region", "Solve a region of the screen",
     HotkeyEffect::RegionSelect, HotkeyPage::None},
    {"solve-clipboard", "ctrl+shift+x", "Solve clipboard (copied text)", "Solve the copied problem",
     HotkeyEffect::ShowOverlay, HotkeyPage::Main},
    {"retry-tle", "ctrl+alt+t", "Retry last solve: TLE (faster algorithm)",
     "Retry the solve: time limit exceeded", HotkeyEffect::ShowOverlay, HotkeyPage::Main},
    {"retry-wa", "ctrl+alt+w", "Retry last solve: WA (fix the flaw)",
     "Retry the solve: wrong answer", HotkeyEffect::ShowOverlay, HotkeyPage::Main},
    {"retry-rte", "ctrl+alt+r", "Retry last solve: RTE (fix the crash)",
     "Retry the solve: runtime error", HotkeyEffect::ShowOverlay, HotkeyPage::Main},
};

// The row of the action named exactly `name`, or null.
constexpr const HotkeyAction* find_hotkey_action(std::string_view name) {
  for (const auto& a : kHotkeyActions)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace tolm::app

#pragma once

#include <string_view>

#include "app/state.h"

namespace tolm::app {

// A hotkey's action for the pages to carry out, by name; the push-to-talk key held (true) or let
// go; the overlay's click-through switched by its hotkey. To every window.
inline constexpr EventSpec kHotkey{"hotkey", Payload::Text, Reach::All};
inline constexpr EventSpec kPtt{"ptt", Payload::Flag, Reach::All};
inline constexpr EventSpec kClickThrough{"click-through", Payload::Flag, Reach::All};

// What a hotkey does, natively and through the events above. Both hotkey routes end here, on the
// main thread; `pressed` is false for a key's release. Keeps no memory between calls.
void on_global_shortcut(Application& app, std::string_view action, bool pressed);

}  // namespace tolm::app

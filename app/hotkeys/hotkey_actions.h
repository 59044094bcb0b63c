#pragma once

#include <string_view>

#include "app/state.h"

namespace tolm::app {

// What a hotkey does, natively and through the `hotkey`, `ptt` and `click-through` events to
// every window. Both hotkey routes end here, on the main thread; `pressed` is false for a key's
// release. Keeps no memory between calls.
void on_global_shortcut(Application& app, std::string_view action, bool pressed);

}  // namespace tolm::app

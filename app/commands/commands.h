#pragma once

#include "app/dispatcher.h"

// Every command body, registered by the subsystem that owns it. A subsystem adds its
// `register_*_commands` here and one call in `all_bodies`; a command without a body answers
// "Command {} not found".
namespace tolm::app::commands {

// app_info, and later the window, microphone, clipboard and hotkey commands.
void register_app_shell_commands(Bodies& bodies);

// hotkeys_get/set, hotkey_errors_get, hotkeys_suspend, hotkey_force_get/set.
void register_hotkey_commands(Bodies& bodies);

Bodies all_bodies();

}  // namespace tolm::app::commands

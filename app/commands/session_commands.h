#pragma once

#include "app/dispatcher.h"

namespace tolm::app::commands {

// session_start, session_stop, session_end, whisper_preload and diag_get.
void register_session_commands(Bodies& bodies);

}  // namespace tolm::app::commands

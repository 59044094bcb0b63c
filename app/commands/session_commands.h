#pragma once

#include "app/dispatcher.h"

namespace tolm::app::commands {

// session_start, session_stop, session_end, whisper_preload, diag_get, warm_model and
// warm_connection.
void register_session_commands(Bodies& bodies);

}  // namespace tolm::app::commands

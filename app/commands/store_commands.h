#pragma once

#include "app/dispatcher.h"

namespace tolm::app::commands {

// history_get, sessions_get, session_answers, history_delete, session_delete, data_export and
// data_wipe.
void register_store_commands(Bodies& bodies);

}  // namespace tolm::app::commands

#pragma once

#include "app/dispatcher.h"

namespace tolm::app::commands {

// assist_generate, assist_commit, assist_reveal, assist_cancel, warm_model and warm_connection.
void register_assist_commands(Bodies& bodies);

}  // namespace tolm::app::commands

#pragma once

#include "app/dispatcher.h"

namespace tolm::app::commands {

// provider_list and the key slot commands secret_set, secret_exists, secret_slots and
// secret_delete.
void register_llm_commands(Bodies& bodies);

}  // namespace tolm::app::commands

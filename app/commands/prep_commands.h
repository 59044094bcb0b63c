#pragma once

#include "app/dispatcher.h"

namespace tolm::app::commands {

// context_set, context_get, context_clear, jd_coverage and packs_list.
void register_prep_commands(Bodies& bodies);

}  // namespace tolm::app::commands

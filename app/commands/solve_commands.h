#pragma once

#include "app/dispatcher.h"

namespace tolm::app::commands {

// verify_solution.
void register_solve_commands(Bodies& bodies);

}  // namespace tolm::app::commands

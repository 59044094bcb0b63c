#pragma once

#include "app/dispatcher.h"

namespace tolm::app::commands {

// region_select, solve_screen, solve_screen_png, verify_solution.
void register_solve_commands(Bodies& bodies);

}  // namespace tolm::app::commands

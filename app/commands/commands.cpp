#include "app/commands/commands.h"

#include "app/commands/assist_commands.h"
#include "app/commands/llm_commands.h"
#include "app/commands/prep_commands.h"
#include "app/commands/session_commands.h"
#include "app/commands/solve_commands.h"
#include "app/commands/store_commands.h"

namespace tolm::app::commands {

Bodies all_bodies() {
  Bodies bodies;
  register_app_shell_commands(bodies);
  register_hotkey_commands(bodies);
  register_store_commands(bodies);
  register_prep_commands(bodies);
  register_llm_commands(bodies);
  register_solve_commands(bodies);
  register_assist_commands(bodies);
  register_session_commands(bodies);
  return bodies;
}

}  // namespace tolm::app::commands

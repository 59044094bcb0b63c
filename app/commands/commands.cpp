#include "app/commands/commands.h"

namespace tolm::app::commands {

Bodies all_bodies() {
  Bodies bodies;
  register_app_shell_commands(bodies);
  return bodies;
}

}  // namespace tolm::app::commands

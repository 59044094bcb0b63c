#include "app/app_info.h"
#include "app/commands/commands.h"

namespace tolm::app::commands {

void register_app_shell_commands(Bodies& bodies) {
  bodies.add("app_info", [](Inputs&) -> Outcome { return app_info(); });
}

}  // namespace tolm::app::commands

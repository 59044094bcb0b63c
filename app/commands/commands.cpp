/*
 * Gathers every group's commands into one table, built on the first call and kept for the
 * program's life.
 */
#include "app/commands/commands.h"

#include <vector>

namespace tolm::app::commands {

std::span<const Command> command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    // The groups are appended in this order, which is the table's order.
    for (auto part : {app_shell_commands(), hotkey_commands(), store_commands(), prep_commands(),
                      llm_commands(), solve_commands(), assist_commands(), session_commands()})
      all.insert(all.end(), part.begin(), part.end());
    return all;
  }();
  return table;
}

}  // namespace tolm::app::commands

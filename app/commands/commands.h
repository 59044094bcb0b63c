#pragma once

#include <span>

#include "app/dispatcher.h"

// The program's commands, by group. Each file here declares its own commands beside their bodies,
// and `command_table` gathers them; the page's map (web/src/frame/commands.ts) names the same
// commands with the same arguments, and a test holds the two together.
namespace tolm::app::commands {

std::span<const Command> app_shell_commands();
std::span<const Command> hotkey_commands();
std::span<const Command> assist_commands();
std::span<const Command> llm_commands();
std::span<const Command> prep_commands();
std::span<const Command> session_commands();
std::span<const Command> solve_commands();
std::span<const Command> store_commands();

// Every command above, each once.
std::span<const Command> command_table();

}  // namespace tolm::app::commands

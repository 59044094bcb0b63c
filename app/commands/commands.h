#pragma once

#include <span>

#include "app/dispatcher.h"

// The program's commands. Each file here declares its own commands beside their bodies, and
// `command_table` gathers them; the page's map (web/src/frame/commands.ts) names the same
// commands with the same arguments.
namespace tolm::app::commands {

// app_info, the window, microphone and clipboard commands.
std::span<const Command> app_shell_commands();
// hotkeys_get/set, hotkey_errors_get, hotkey_key_name, hotkey_notice_get, hotkeys_suspend,
// hotkey_force_get/set.
std::span<const Command> hotkey_commands();
// assist_generate, assist_commit, assist_reveal, assist_cancel, warm_model, warm_connection.
std::span<const Command> assist_commands();
// provider_list and the key slot commands.
std::span<const Command> llm_commands();
// The context documents, jd_coverage, packs_list and the set-up and download commands.
std::span<const Command> prep_commands();
// session_start, session_stop, session_end, whisper_preload, diag_get.
std::span<const Command> session_commands();
// region_select, solve_screen, solve_screen_png, verify_solution.
std::span<const Command> solve_commands();
// The history commands, data_export and data_wipe.
std::span<const Command> store_commands();

// Every command above, each once.
std::span<const Command> command_table();

}  // namespace tolm::app::commands

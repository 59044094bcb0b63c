#pragma once

#include "app/dispatcher.h"

namespace tolm::app::commands {

// context_set, context_get, context_clear, jd_coverage, packs_list, setup_check,
// whisper_download, ollama_pull, github_fetch and open_ollama_site.
void register_prep_commands(Bodies& bodies);

}  // namespace tolm::app::commands

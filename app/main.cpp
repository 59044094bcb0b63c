#include <sys/resource.h>

#include <string>
#include <vector>

#include "app/action_argument.h"
#include "app/setup.h"
#include "base/log.h"
#include "shell/app.h"
#include "solve/ocr_engine.h"

int main(int argc, char** argv) {
  tolm::solve::ocr_threads_wait_passively();
  const std::vector<std::string> args(argv, argv + argc);
  // A desktop shortcut with a wrong action name says so where it ran, and starts nothing.
  if (auto action = tolm::app::action_argument(args); !action) {
    tolm::log::line("tolm: ", action.error().display());
    return 2;
  }

  // Answers keep pace with speech only when we are not starved; lacking the right is not fatal.
  if (setpriority(PRIO_PROCESS, 0, -10) != 0)
    tolm::log::line("tavik: ", "could not raise process priority (non-fatal, running at default)");

  // The shell makes the app-data folder (for its web data) before set-up runs, so the former
  // identifier's folder has to move first or it would never be taken over.
  tolm::app::migrate_app_data();

  return tolm::shell::run(tolm::app::program_options(args));
}

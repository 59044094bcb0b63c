#include <sys/resource.h>

#include <string>
#include <vector>

#include "app/setup.h"
#include "base/log.h"
#include "shell/app.h"

int main(int argc, char** argv) {
  // Answers keep pace with speech only when we are not starved; lacking the right is not fatal.
  if (setpriority(PRIO_PROCESS, 0, -10) != 0)
    tolm::log::line("tavik: ", "could not raise process priority (non-fatal, running at default)");

  // The shell makes the app-data folder (for its web data) before set-up runs, so the former
  // identifier's folder has to move first or it would never be taken over.
  tolm::app::migrate_app_data();

  return tolm::shell::run(tolm::app::program_options(std::vector<std::string>(argv, argv + argc)));
}

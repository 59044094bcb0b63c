#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/action_argument.h"
#include "app/setup.h"
#include "base/log.h"
#include "shell/app.h"
#include "shell/single_instance.h"
#include "web/config.h"

namespace {

// OpenMP runs the speech decoder's threads. Workers that busy-wait between its many short
// parallel steps took a decode from 4.5 s to 12 s while a video call and a browser wanted the
// cores, so the program waits passively, as its tests do, unless the user chose a policy. The
// runtime reads the setting once when it loads; when it is already loaded (linked in) only a new
// start of the program applies it. A start that only hands over to the running copy decodes
// nothing and skips the restart.
void wait_passively_in_openmp(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  if (tolm::shell::SingleInstance::held_elsewhere(
          tolm::shell::SingleInstance::default_runtime_dir(),
          std::string(tolm::web::config::kIdentifier)))
    return;
  if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  void* runtime = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (runtime == nullptr) return;
  dlclose(runtime);
  execv("/proc/self/exe", argv);
  tolm::log::line("tavik: ", "could not restart with OMP_WAIT_POLICY=PASSIVE (non-fatal)");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // A desktop shortcut with a wrong action name says so where it ran, and starts nothing.
  if (auto action = tolm::app::action_argument(args); !action) {
    tolm::log::line("tolm: ", action.error());
    return 2;
  }
  wait_passively_in_openmp(argv);

  // Answers keep pace with speech only when we are not starved; lacking the right is not fatal.
  if (setpriority(PRIO_PROCESS, 0, -10) != 0)
    tolm::log::line("tavik: ", "could not raise process priority (non-fatal, running at default)");

  // The shell makes the app-data folder (for its web data) before set-up runs, so the former
  // identifier's folder has to move first or it would never be taken over.
  tolm::app::migrate_app_data();

  return tolm::shell::run(tolm::app::program_options(args));
}

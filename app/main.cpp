#include <sys/resource.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "shell/app.h"

int main(int argc, char** argv) {
  // Answers keep pace with speech only when we are not starved; lacking the right is not fatal.
  if (setpriority(PRIO_PROCESS, 0, -10) != 0)
    tolm::log::line("tavik: ", "could not raise process priority (non-fatal, running at default)");

  tolm::shell::ShellOptions options;
  options.args.assign(argv, argv + argc);
  return tolm::shell::run(std::move(options));
}

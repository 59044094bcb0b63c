#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/setup.h"
#include "base/log.h"
#include "prep/pdf.h"
#include "shell/app.h"
#include "solve/ocr_engine.h"

int main(int argc, char** argv) {
  tolm::solve::ocr_threads_wait_passively();
  const std::vector<std::string> args(argv, argv + argc);
  // Answered here, before anything starts: a wrong option or action name (a desktop shortcut's)
  // is said where it ran, in one line, and starts nothing.
  auto line = tolm::app::parse_command_line(args);
  if (!line) {
    tolm::log::line("tolm: ", line.error().display());
    return 2;
  }
  if (line->help || line->version) {
    const std::string text = line->help ? tolm::app::usage_text() : tolm::app::version_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // The PDF reader of this release, held before an update can replace it under the running
  // program.
  tolm::prep::hold_pdf_helper();

  // Answers keep pace with speech only when we are not starved; lacking the right is not fatal.
  if (setpriority(PRIO_PROCESS, 0, -10) != 0)
    tolm::log::line("tavik: ", "could not raise process priority (non-fatal, running at default)");

  // The shell makes the app-data folder (for its web data) before set-up runs, so the former
  // identifier's folder has to move first or it would never be taken over.
  tolm::app::migrate_app_data();

  return tolm::shell::run(tolm::app::program_options(args));
}

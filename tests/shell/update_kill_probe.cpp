// Installs the release of an update package in place of the install that PROGRAM is part of, as
// the updater does, and, when a step is named, ends itself there with SIGKILL, as kill -9 or a
// crash would: what it leaves is what the next start or update finds.
//   update_kill_probe PROGRAM PACKAGE [staged|renaming|finishing INDEX]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "shell/update_install.h"

namespace {

using tolm::shell::updater::InstallStep;

InstallStep g_kill_at = InstallStep::Staged;
std::size_t g_kill_index = 0;

void kill_here(InstallStep step, std::size_t index) {
  if (step == g_kill_at && index == g_kill_index) ::raise(SIGKILL);
}

int usage() {
  std::fputs("usage: update_kill_probe PROGRAM PACKAGE [staged|renaming|finishing INDEX]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace updater = tolm::shell::updater;
  if (argc != 3 && argc != 5) return usage();
  if (argc == 5) {
    const std::string_view step = argv[3];
    if (step == "staged")
      g_kill_at = InstallStep::Staged;
    else if (step == "renaming")
      g_kill_at = InstallStep::Renaming;
    else if (step == "finishing")
      g_kill_at = InstallStep::Finishing;
    else
      return usage();
    g_kill_index = std::strtoul(argv[4], nullptr, 10);
    updater::set_install_step_hook(kill_here);
  }
  auto install = updater::find_install(argv[1]);
  if (!install) {
    std::fprintf(stderr, "%s\n", install.error().display().c_str());
    return 1;
  }
  const auto package = tolm::paths::read_file(argv[2]);
  if (!package) return usage();
  auto files = updater::read_package(*package, install->program);
  auto done = files ? updater::install_release(*install, std::move(*files))
                    : tolm::Result<>(std::unexpected(files.error()));
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().display().c_str());
    return 1;
  }
  return 0;
}

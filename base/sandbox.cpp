/*
 * Probes once per process whether bubblewrap can run `true` with the root bound read-only and
 * fresh PID, network and IPC namespaces. `probe` spawns it with its standard streams on /dev/null
 * and reaps it. `sandbox_usable` caches the answer behind a once flag, which racing first callers
 * share.
 */
#include "base/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace tolm::sandbox {

namespace {

// False when bwrap cannot be spawned, when waiting fails, or when it exits nonzero or by a signal.
bool probe() {
  const char* argv[] = {"bwrap",
                        "--ro-bind",
                        "/",
                        "/",
                        "--unshare-user-try",
                        "--unshare-pid",
                        "--unshare-net",
                        "--unshare-ipc",
                        "--dev",
                        "/dev",
                        "--proc",
                        "/proc",
                        "true",
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "bwrap", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Only EINTR retries, so a signal landing mid-wait does not turn a working sandbox into false.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool sandbox_usable() {
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [] { usable = probe(); });
  return usable;
}

}  // namespace tolm::sandbox

/*
 * Finds, once per process, a systemd-run prefix that puts a run into a transient scope capped at
 * kRunMemoryBytes with swap off. probe builds the prefix with and without the expand-environment
 * option. Inside each candidate it runs a shell that reads back its own cgroup's memory.max. The
 * first prefix whose reading equals the limit is kept, and run_memory_scope caches that result or
 * its absence.
 */
#include "solve/memory_scope.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/process_run.h"
#include "base/text.h"

namespace tolm::solve {

namespace {

std::optional<MemoryScope> probe() {
  auto manager = process::find_on_path("systemd-run");
  if (!manager) return std::nullopt;
  MemoryScope scope;
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* value = std::getenv(name)) scope.env.push_back(std::string(name) + "=" + value);
  const std::string max = std::to_string(kRunMemoryBytes);
  std::vector<std::string> base = {*manager};
  // Without root the user's manager is asked; as root, the system manager.
  if (::geteuid() != 0) base.push_back("--user");
  base.insert(base.end(), {"--scope", "--quiet", "--collect", "-p", "MemoryMax=" + max, "-p",
                           "MemorySwapMax=0"});
  // Newer managers expand $NAME in the command line unless told not to; older ones refuse the
  // option.
  for (bool verbatim : {true, false}) {
    std::vector<std::string> command = base;
    if (verbatim) command.push_back("--expand-environment=no");
    command.push_back("--");
    process::ProcessSpec ask;
    ask.argv = command;
    ask.argv.insert(ask.argv.end(),
                    {"/bin/sh", "-c",
                     "cat \"/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)/memory.max\""});
    ask.env = scope.env;
    ask.env->push_back("PATH=/usr/bin:/bin");
    ask.time_limit = std::chrono::seconds(10);
    const process::ProcessResult r = process::run_process(ask);
    if (r.end == process::ProcessResult::End::Exited && r.exit_code == 0 &&
        text::trim(r.out) == max) {
      scope.command = std::move(command);
      return scope;
    }
  }
  return std::nullopt;
}

}  // namespace

const std::optional<MemoryScope>& run_memory_scope() {
  static std::once_flag once;
  static std::optional<MemoryScope> scope;
  std::call_once(once, [] { scope = probe(); });
  return scope;
}

}  // namespace tolm::solve

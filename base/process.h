#pragma once

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

// Starting outside programs that run on by themselves.
namespace tolm::process {

struct DetachedOptions {
  // Where a bare program name is looked up: ':'-separated, like PATH.
  std::string search_path;
  // Output to /dev/null rather than ours.
  bool quiet = false;
};

// Starts `program` with `args` as a process that is no child of ours: a session of its own,
// standard input from /dev/null, none of our other descriptors (sockets, lock files). Answers
// once the program runs, or the system's error text when it cannot be found or started.
Result<void> spawn_detached(std::string_view program, std::span<const std::string> args,
                            const DetachedOptions& options);

// Starts a child process that runs `body(arg)` on a stack of its own while sharing our memory,
// as vfork does: we wait until it execs or exits. A fork would mark every written page of ours
// copy-on-write, and each of them would fault again on its next write: with a loaded speech
// model that is hundreds of megabytes, paid by the next decode. `body` must end in exec or
// _exit and may call only async-signal-safe functions; it must not change the user or group
// ids through the C library, whose wrappers signal every thread of ours (use the raw system
// calls). Signals are blocked around the start; the child gets the caller's mask back and
// default handlers for the signals we catch. The child's pid, or -1 with errno set.
pid_t spawn_sharing_memory(int (*body)(void*), void* arg);

// The process's PATH, or the usual folders when it has none.
std::string search_path();

// Opens an http(s) address in the user's browser through xdg-open: an argument vector, no
// shell, output dropped. The browser that xdg-open may keep in the foreground is no child of
// ours, so a restart never waits for it.
Result<void> open_in_browser(const std::string& uri);

}  // namespace tolm::process

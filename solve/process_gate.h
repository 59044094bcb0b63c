#pragma once

#include <sys/types.h>

#include <optional>

#include "base/fork_gate.h"

// How many processes a sandboxed run's program has, counted apart from their threads and from
// the sandbox's own processes, for the gate each new process of the run passes: a kernel
// process limit counts every thread, and every process of the user.
namespace tolm::solve {

// Which of a run's processes are the sandbox's own, not the program's.
struct OwnProcesses {
  // The run's first process (bubblewrap's, or a service manager's that becomes bubblewrap).
  bool first = false;
  // The first process of the sandbox's PID namespace (bubblewrap's, unless the program is it).
  bool namespace_first = false;
};

// Whose processes the gate counts: those in the run's tree, or every one of a user whose only
// processes are the run's.
struct Counted {
  OwnProcesses own;
  std::optional<uid_t> user;
};

// Lets the program have at most `limit` processes alive at once; a fork past it fails (EAGAIN).
// One gate for one run: it remembers forks let through whose process it has not seen yet. The
// count follows the run's tree of processes, where bubblewrap's PID namespace keeps orphans;
// without bubblewrap an orphan leaves the tree, and only a user of the run's own still counts it.
process::ForkCheck process_gate(Counted counted, unsigned limit);

}  // namespace tolm::solve

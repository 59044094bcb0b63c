#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fork_gate.h"

// One child process run to its end under a time limit: input fed and output drained at the same
// time, so neither side can stall the other, and everything it started killed when it ends.
namespace tolm::process {

// Resource limits set in the child before it starts its program.
struct Limits {
  unsigned cpu_seconds = 0;             // 0: none
  std::size_t data_bytes = 0;           // 0: none
  std::size_t address_space_bytes = 0;  // 0: none
  std::size_t file_bytes = 0;           // 0: none; a write past it fails (EFBIG)
  std::size_t open_files = 0;           // 0: the parent's
  std::optional<unsigned> processes;    // per user; root is exempt, so for a user of its own
};

// Output and error output together; more ends the run.
inline constexpr std::size_t kOutputCap = std::size_t(64) << 20;

// A descriptor the program gets beside its standard three: one end of a pipe.
struct ChildPipe {
  bool to_child = true;  // the program reads it; otherwise it writes it
  // For a pipe to the program: its whole content, written before the program starts (at most a
  // pipe's capacity); our end is closed then.
  std::optional<std::string> data;
};

// Our ends of a run's pipes, in their order; -1 where it was closed already.
using PipeEnds = std::span<const int>;

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is a path; no search
  // When set, the program run is this open file (argv[0] only names it): what was found at a
  // path earlier, whatever lies there by now. Not a script.
  int program_fd = -1;
  // "NAME=value" entries; none: the parent's environment.
  std::optional<std::vector<std::string>> env;
  std::string cwd;                   // empty: the parent's
  std::optional<std::string> input;  // none: standard input from /dev/null
  bool capture_stdout = true;        // otherwise /dev/null
  bool capture_stderr = false;       // otherwise /dev/null
  Limits limits;
  std::optional<uid_t> run_as;  // user and group id switched to before the program starts
  // Folders `run_as` cannot pass through, covered first (in a mount namespace of the run's
  // own, so nothing changes outside it) by an empty folder holding only the paths kept.
  struct Cover {
    std::string folder;
    std::vector<std::string> keep;  // folders below it, at their own paths
  };
  std::vector<Cover> covers;
  // Installed with no-new-privileges just before the program starts; empty: none.
  std::vector<sock_filter> syscall_filter;
  // Every new process of the run (a thread is none) waits for `check` (base/fork_gate.h):
  // `filter` sends those calls to it (SECCOMP_RET_USER_NOTIF) and is installed first of all.
  struct ForkGate {
    std::vector<sock_filter> filter;
    ForkCheck check;
  };
  std::optional<ForkGate> fork_gate;
  // The program gets them as descriptors 3, 4, ... in this order.
  std::vector<ChildPipe> pipes;
  // Runs once the program has started, before its input and output are served, with our ends of
  // `pipes` (closed after it) and the run's deadline. An error text ends the run there: the
  // program's process group is killed and the run reported as not started.
  std::function<std::optional<std::string>(pid_t pid, PipeEnds ends,
                                           std::chrono::steady_clock::time_point deadline)>
      started;
  // Counted from the start, and again from the moment the input has been delivered.
  std::chrono::milliseconds time_limit{10'000};
  std::size_t output_cap = kOutputCap;
};

struct ProcessResult {
  enum class End { Exited, TimedOut, OutputOverflow, SpawnFailed, WaitFailed };
  End end = End::SpawnFailed;
  int exit_code = 0;  // Exited: the exit code, or 128 + the signal that ended it
  std::string error;  // SpawnFailed, WaitFailed: the system's text
  std::string out;
  std::string err;
};

// Starts the program in a session and process group of its own; when it ends, times out or
// overflows its output cap, the whole group is killed before it is reaped.
ProcessResult run_process(const ProcessSpec& spec);

// The first executable file named `name` in the directories of PATH (or `name` itself when it
// holds a slash).
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace tolm::process

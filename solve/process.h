#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// One child process run to its end under a time limit: input fed and output drained at the same
// time, so neither side can stall the other, and everything it started killed when it ends.
namespace tolm::solve {

// Resource limits set in the child before it starts its program.
struct Limits {
  unsigned cpu_seconds = 0;             // 0: none
  std::size_t data_bytes = 0;           // 0: none
  std::size_t address_space_bytes = 0;  // 0: none
  std::size_t file_bytes = 0;           // 0: none
  std::optional<unsigned> processes;    // per user; root is exempt, so for a user of its own
};

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is a path; no search
  // "NAME=value" entries; none: the parent's environment.
  std::optional<std::vector<std::string>> env;
  std::string cwd;                   // empty: the parent's
  std::optional<std::string> input;  // none: standard input from /dev/null
  bool capture_stdout = true;        // otherwise /dev/null
  bool capture_stderr = false;       // otherwise /dev/null
  Limits limits;
  std::optional<uid_t> run_as;  // user and group id switched to before the program starts
  // Counted from the start, and again from the moment the input has been delivered.
  std::chrono::milliseconds time_limit{10'000};
  std::size_t output_cap = std::size_t(64) << 20;  // more ends the run as timed out
};

struct ProcessResult {
  enum class End { Exited, TimedOut, SpawnFailed, WaitFailed };
  End end = End::SpawnFailed;
  int exit_code = 0;  // Exited: the exit code, or 128 + the signal that ended it
  std::string error;  // SpawnFailed, WaitFailed: the system's text
  std::string out;
  std::string err;
};

// Starts the program in a session and process group of its own; when it ends, times out or
// overflows, the whole group is killed before it is reaped.
ProcessResult run_process(const ProcessSpec& spec);

// The first executable file named `name` in the directories of PATH (or `name` itself when it
// holds a slash).
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace tolm::solve

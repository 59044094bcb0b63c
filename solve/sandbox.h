#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "solve/process.h"

// Where model-written code runs: bubblewrap with fresh namespaces (no network, no view of the
// user's files), read-only system folders and toolchain, the work folder writable, a sized /tmp,
// a minimal environment, resource limits, and a memory cgroup for the run where one can be had
// (solve/memory_scope.h). Without bubblewrap: the limits, the cgroup, a session of its own and a
// group kill only.
namespace tolm::solve {

inline constexpr unsigned kMaxProcesses = 8;
// Private memory of one process.
inline constexpr std::size_t kMemoryBytes = std::size_t(1) << 30;
// Address space of one process: shared mappings, which the data limit does not count, and room
// for code, stacks and reserved ranges beside the data; g++ and python3 need far less.
inline constexpr std::size_t kAddressSpaceBytes = std::size_t(2) << 30;
inline constexpr std::size_t kFileBytes = std::size_t(64) << 20;
// The sandbox's own /tmp lives in memory that no process limit counts.
inline constexpr std::size_t kTmpBytes = std::size_t(256) << 20;

struct Sandbox {
  bool bubblewrap = true;
  std::filesystem::path work;
  // Toolchain folders outside the system folders (a version manager's interpreter, say).
  std::vector<std::filesystem::path> read_only;
  // When the application runs as root, the user the code runs as: root is exempt from the
  // process limit.
  std::optional<uid_t> run_as;
};

// A user of its own for the calling thread's runs when the application runs as root, none
// otherwise. Derived from the thread id, so concurrent verifications never share a process
// count, and no such user exists on the system.
std::optional<uid_t> sandbox_user();

// The run of `program` (an absolute path and its arguments) inside `box`, limited to `limit`.
ProcessSpec sandboxed(const Sandbox& box, const std::vector<std::string>& program,
                      std::chrono::seconds limit);

// The folders a toolchain needs beside the system ones: none for one under /usr; never the home
// folder or the root as a whole.
std::vector<std::filesystem::path> toolchain_folders(const std::filesystem::path& file);

}  // namespace tolm::solve

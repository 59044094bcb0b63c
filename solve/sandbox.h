#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "solve/process.h"

// Where model-written code runs: bubblewrap with fresh namespaces (no network, no view of the
// user's files), read-only system folders and toolchain, the work folder writable, a minimal
// environment and resource limits. Without bubblewrap: the limits, a session of its own and a
// group kill only.
namespace tolm::solve {

inline constexpr unsigned kMaxProcesses = 8;
inline constexpr std::size_t kMemoryBytes = std::size_t(1) << 30;
inline constexpr std::size_t kFileBytes = std::size_t(64) << 20;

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

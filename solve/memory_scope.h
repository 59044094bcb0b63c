#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A memory limit for one run as a whole: its processes together and the files they leave in its
// tmpfs, which per-process limits never count. The service manager makes the run a transient
// scope, a cgroup v2 with `memory.max`; that needs a manager that answers and has the memory
// controller delegated (a desktop session's user manager; as root, the system manager).
namespace tolm::solve {

inline constexpr std::size_t kRunMemoryBytes = std::size_t(2) << 30;

struct MemoryScope {
  std::vector<std::string> command;  // goes before the run's own command line
  std::vector<std::string> env;      // "NAME=value": how the manager is reached
};

// The scope each run goes into, or none where no manager makes one that holds. Probed once per
// process: a scope is made and its `memory.max` read back from inside it.
const std::optional<MemoryScope>& run_memory_scope();

}  // namespace tolm::solve

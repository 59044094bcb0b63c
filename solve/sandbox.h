#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process_run.h"

// Where model-written code runs: bubblewrap with fresh namespaces (no network, no view of the
// user's files), read-only system folders and toolchain, the work folder (writable for the
// build only), sized tmpfs folders and everything else read-only, a minimal environment,
// resource limits, a system call filter (solve/syscall_filter.h), a gate that counts the
// program's processes (solve/process_gate.h), and a memory cgroup for the run where one can be
// had (solve/memory_scope.h). Without bubblewrap: the limits, the filter, the gate (which
// loses orphans there), the cgroup, a session of its own and a group kill only.
//
// What one run can hold at most, where no memory cgroup bounds it: its processes' own memory
// (kMaxProcesses times kAddressSpaceBytes, all of it in their resident size, where the OOM
// killer sees it), the sized folders (kTmpBytes + kShmBytes + 1 MiB), kernel buffers of pipes
// and local sockets, bounded by kOpenFiles descriptors a process, and the kernel's own record
// and stack of each of at most kMaxTasks threads (some 20 KiB each).
namespace tolm::solve {

// Processes of the program, counted by the gate: its threads and the sandbox's own processes
// are not among them.
inline constexpr unsigned kMaxProcesses = 8;
// Threads of the program, its processes' first ones included: the kernel's process limit,
// which counts each one. Room for a thread per processor and a pool or two in every process.
inline constexpr unsigned kMaxTasks = kMaxProcesses * 64;
// Private memory of one process.
inline constexpr std::size_t kMemoryBytes = std::size_t(1) << 30;
// Address space of one process: shared mappings, which the data limit does not count, and room
// for code, stacks and reserved ranges beside the data; g++ and python3 need far less.
inline constexpr std::size_t kAddressSpaceBytes = std::size_t(2) << 30;
inline constexpr std::size_t kFileBytes = std::size_t(64) << 20;
// Open descriptors of one process: each pipe or socket can hold buffers in the kernel.
inline constexpr unsigned kOpenFiles = 64;
// The sandbox's own /tmp (also where the compiler keeps its temporary files) and /dev/shm live
// in memory that no process limit counts.
inline constexpr std::size_t kTmpBytes = std::size_t(256) << 20;
inline constexpr std::size_t kShmBytes = std::size_t(64) << 20;

// How bubblewrap is started; for an ordinary user always the first, for root the second where
// it can be had.
enum class Launch {
  // An ordinary user: bubblewrap makes a user namespace; the kernel's process limit is set on
  // the sandbox's first process from here, once the namespace exists (set before, it would
  // count every process the user has).
  UserNamespace,
  // Root: the runner switches to the run's own user first, and bubblewrap makes a user
  // namespace as for any user. Needs user namespaces for that user, and every folder bound into
  // the sandbox open to it; a closed folder above one is covered, in the run's own mount
  // namespace, by an empty one that holds just what the run needs.
  OwnUser,
  // Root otherwise: bubblewrap builds the sandbox as root without a user namespace, and setpriv
  // hands the code to the run's own user inside it.
  SwitchInside,
};

struct Sandbox {
  bool bubblewrap = true;
  std::filesystem::path work;
  // Only the build writes the work folder (its program); sample runs see it read-only.
  bool work_writable = false;
  // Toolchain folders and files outside the system folders (a version manager's interpreter,
  // say).
  std::vector<std::filesystem::path> read_only;
  // When the application runs as root, the user the code runs as: root is exempt from the
  // kernel's process limit.
  std::optional<uid_t> run_as;
  // How bubblewrap starts, when not the cheapest way this machine allows.
  std::optional<Launch> launch;
};

// A user of its own for one verification's runs when the application runs as root, none
// otherwise. A new one at each call, derived from the thread id, so no two verifications share
// a process count (not even with a process a late reaper has yet to collect), and no such user
// exists on the system.
std::optional<uid_t> sandbox_user();

// How `box` is started when it uses bubblewrap: as it asks, or the cheapest way that works.
Launch launch_for(const Sandbox& box);

// The run of `program` (an absolute path and its arguments) inside `box`, limited to `limit`.
process::ProcessSpec sandboxed(const Sandbox& box, const std::vector<std::string>& program,
                               std::chrono::seconds limit);

// Whether a folder may come into the sandbox whole: not the root, the home folder or one that
// holds it, none that holds the user's data, settings, state or caches (a prefix such as
// ~/.local), and nothing in this program's data folder.
bool bindable_folder(const std::filesystem::path& folder);

// What a toolchain's file needs beside the system folders: nothing for one in them; its prefix
// (the folder above `bin`, else its own folder) where that is bindable; else the file alone.
std::vector<std::filesystem::path> toolchain_folders(const std::filesystem::path& file);

}  // namespace tolm::solve

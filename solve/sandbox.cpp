#include "solve/sandbox.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "base/json.h"
#include "base/paths.h"
#include "solve/memory_scope.h"
#include "solve/process_gate.h"
#include "solve/syscall_filter.h"

namespace tolm::solve {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin";
constexpr unsigned kMallocArenas = 4;
// The empty tmpfs that hides the user's home folder holds nothing but mount points.
constexpr std::size_t kHiddenHomeBytes = std::size_t(1) << 20;
constexpr std::string_view kSystemFolders[] = {"/usr", "/etc",   "/bin",   "/sbin",
                                               "/lib", "/lib32", "/lib64", "/libx32"};

bool within(const fs::path& p, const fs::path& folder) {
  auto rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

bool in_system_folder(const fs::path& p) {
  return std::ranges::any_of(kSystemFolders, [&](std::string_view f) { return within(p, f); });
}

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home).lexically_normal() : fs::path();
}

std::vector<std::string> environment(const Sandbox& box) {
  const char* lang = std::getenv("LANG");
  // Inside the sandbox temporary files go to its sized /tmp, never to the work folder.
  const std::string tmp = box.bubblewrap ? "/tmp" : box.work.string();
  // The C library's allocator reserves 64 MiB of address space for each arena, and gives a new
  // thread one of its own up to eight per processor: some thirty threads would take a process's
  // whole address space (kAddressSpaceBytes) in reservations alone.
  return {std::string("PATH=") + kPath, std::string("LANG=") + (lang && *lang ? lang : "C.UTF-8"),
          "HOME=" + box.work.string(), "TMPDIR=" + tmp,
          "MALLOC_ARENA_MAX=" + std::to_string(kMallocArenas)};
}

std::string tool(const char* name) {
  return process::find_on_path(name).value_or(std::string("/usr/bin/") + name);
}

// A tool started inside the sandbox, where only the system folders are: its real file.
std::string inside_tool(const char* name) {
  std::error_code ec;
  const fs::path real = fs::canonical(tool(name), ec);
  return ec ? tool(name) : real.string();
}

const std::string& filter_bytes() {
  static const std::string bytes = [] {
    auto filter = run_syscall_filter();
    return std::string(reinterpret_cast<const char*>(filter.data()),
                       filter.size() * sizeof(sock_filter));
  }();
  return bytes;
}

class BwrapArgs {
 public:
  void add(std::initializer_list<std::string> items) { args.insert(args.end(), items); }
  // Folders above `p` that no mount provides yet, made traversable for the sandbox's user.
  void parents(const fs::path& p) {
    std::vector<fs::path> chain;
    for (fs::path a = p.parent_path(); a != a.root_path() && !a.empty(); a = a.parent_path())
      chain.push_back(a);
    std::ranges::reverse(chain);
    for (const auto& a : chain) {
      if (made.contains(a)) continue;
      made.insert(a);
      add({"--perms", "0755", "--dir", a.string()});
    }
  }
  void mounted(const fs::path& p) { made.insert(p); }
  void tmpfs(const fs::path& p, const char* perms, std::size_t bytes) {
    add({"--perms", perms, "--size", std::to_string(bytes), "--tmpfs", p.string()});
    mounted(p);
  }
  std::vector<std::string> args;

 private:
  std::set<fs::path> made;
};

std::vector<std::string> bwrap_argv(const Sandbox& box, Launch launch,
                                    const std::vector<std::string>& program) {
  BwrapArgs b;
  b.add({tool("bwrap")});
  if (launch == Launch::SwitchInside) {
    b.add({"--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts",
           "--unshare-cgroup-try"});
  } else {
    b.add({"--unshare-all"});
  }
  // Descriptors from 3 on, in the order of the run's pipes (sandboxed() below).
  if (launch == Launch::UserNamespace) {
    b.add({"--info-fd", "3", "--block-fd", "4", "--seccomp", "5"});
  } else {
    b.add({"--seccomp", "3"});
  }
  // bubblewrap's reaper inside the sandbox outlives the monitor that started it, and the
  // system's init may reap it late; meanwhile it would count against the run's own user.
  if (launch == Launch::OwnUser) b.add({"--as-pid-1"});
  b.add({"--die-with-parent", "--new-session", "--ro-bind", "/usr", "/usr"});
  for (std::string_view f : kSystemFolders) {
    if (f == "/usr") continue;
    std::string folder(f);
    std::error_code ec;
    if (fs::is_symlink(folder, ec)) {
      b.add({"--symlink", fs::read_symlink(folder, ec).string(), folder});
    } else if (fs::is_directory(folder, ec)) {
      b.add({"--ro-bind", folder, folder});
    }
  }
  b.add({"--dev", "/dev", "--proc", "/proc"});
  b.tmpfs("/dev/shm", "1777", kShmBytes);
  b.tmpfs("/tmp", "1777", kTmpBytes);
  const fs::path home = home_folder();
  if (!home.empty() && home != "/" && !in_system_folder(home) && home != "/tmp") {
    b.parents(home);
    b.tmpfs(home, "0755", kHiddenHomeBytes);
  }
  for (const auto& p : box.read_only) {
    if (in_system_folder(p)) continue;
    b.parents(p);
    b.add({"--ro-bind", p.string(), p.string()});
    b.mounted(p);
  }
  b.parents(box.work);
  b.add({box.work_writable ? "--bind" : "--ro-bind", box.work.string(), box.work.string()});
  // The root and /dev of the sandbox are unsized tmpfs folders that its user may own: nothing
  // is written there once the mounts are made.
  b.add({"--remount-ro", "/", "--remount-ro", "/dev"});
  b.add({"--chdir", box.work.string(), "--clearenv"});
  for (const auto& e : environment(box)) {
    auto eq = e.find('=');
    b.add({"--setenv", e.substr(0, eq), e.substr(eq + 1)});
  }
  b.add({"--"});
  if (launch == Launch::SwitchInside) {
    const std::string uid = std::to_string(*box.run_as);
    b.add({inside_tool("setpriv"), "--reuid", uid, "--regid", uid, "--clear-groups",
           "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"});
  }
  b.args.insert(b.args.end(), program.begin(), program.end());
  return b.args;
}

// bubblewrap's first process in the sandbox, from what it writes to its info descriptor once
// the namespaces exist; none when bubblewrap ended before.
Result<std::optional<pid_t>> sandbox_pid(int info, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  while (text.find('}') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the sandbox did not start in time");
    pollfd p{info, POLLIN, 0};
    if (::poll(&p, 1, int(left.count()) + 1) < 0 && errno != EINTR)
      return fail(std::strerror(errno));
    if (!p.revents) continue;
    char buf[512];
    const ssize_t n = ::read(info, buf, sizeof buf);
    if (n == 0) return std::optional<pid_t>();
    if (n < 0 && errno != EINTR) return fail(std::strerror(errno));
    if (n > 0) text.append(buf, std::size_t(n));
  }
  auto info_json = json::parse_strict(text);
  if (!info_json || !info_json->is_object() || !info_json->contains("child-pid") ||
      !info_json->at("child-pid").is_number_integer())
    return fail("unreadable sandbox information");
  return std::optional<pid_t>(pid_t(info_json->at("child-pid").get<long long>()));
}

// The handshake of Launch::UserNamespace: the kernel's process limit (`tasks`) goes on the
// sandbox's first process, which hands it to the program, before the program may start. That
// process is counted with the program's (the same user in the same namespace).
std::optional<std::string> limit_processes(unsigned tasks, process::PipeEnds ends,
                                           std::chrono::steady_clock::time_point deadline) {
  auto pid = sandbox_pid(ends[0], deadline);
  if (!pid) return "sandbox: " + pid.error().display();
  // Nothing started: bubblewrap ends with its own error.
  if (!*pid) return std::nullopt;
  const rlimit limit{tasks + 1, tasks + 1};
  if (::prlimit(**pid, RLIMIT_NPROC, &limit, nullptr) != 0) {
    // Gone already: its set-up failed, and bubblewrap ends with its own error.
    if (errno == ESRCH) return std::nullopt;
    return std::string("sandbox: process limit: ") + std::strerror(errno);
  }
  if (::write(ends[1], "x", 1) != 1) return std::string("sandbox: ") + std::strerror(errno);
  return std::nullopt;
}

// Whether `user` (with no groups of its own) may do `what` (R_OK, X_OK) to `path`.
bool permitted(uid_t user, const fs::path& path, unsigned what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid == user) return (st.st_mode >> 6 & what) != 0;
  if (st.st_gid == user) return (st.st_mode >> 3 & what) != 0;
  return (st.st_mode & what) != 0;
}

bool traversable_by(uid_t user, const fs::path& folder) {
  return permitted(user, folder, X_OK);
}

// The covers that let `user` reach every folder and file `box` binds into the sandbox (none
// when it reaches them all as they are), or nothing when one of them is closed to it itself. A
// folder above one of them that `user` cannot pass through is covered by an empty one holding
// it.
std::optional<std::vector<process::ProcessSpec::Cover>> covers_for(uid_t user, const Sandbox& box) {
  std::vector<fs::path> needed;
  for (const auto& p : box.read_only) {
    if (in_system_folder(p)) continue;
    std::error_code ec;
    needed.push_back(fs::canonical(p, ec));
    if (ec) return std::nullopt;
  }
  std::error_code ec;
  needed.push_back(fs::canonical(box.work, ec));
  if (ec) return std::nullopt;
  std::map<fs::path, std::vector<std::string>> kept;
  for (const auto& real : needed) {
    // A folder inside another one comes with it.
    if (std::ranges::any_of(needed,
                            [&](const fs::path& o) { return o != real && within(real, o); }))
      continue;
    const bool usable = fs::is_directory(real, ec)
                            ? traversable_by(user, real)
                            : fs::is_regular_file(real, ec) && permitted(user, real, R_OK);
    if (!usable) return std::nullopt;
    fs::path at = real.root_path();
    for (const auto& part : real.relative_path().parent_path()) {
      at /= part;
      if (traversable_by(user, at)) continue;
      auto& keep = kept[at];
      if (std::ranges::find(keep, real.string()) == keep.end()) keep.push_back(real.string());
      break;
    }
  }
  std::vector<process::ProcessSpec::Cover> covers;
  for (auto& [folder, keep] : kept) covers.push_back({folder.string(), std::move(keep)});
  // Outer covers first: an inner one may lie in a folder an outer one keeps.
  std::ranges::stable_sort(covers, {}, [](const process::ProcessSpec::Cover& c) {
    const fs::path folder(c.folder);
    return std::distance(folder.begin(), folder.end());
  });
  return covers;
}

// Whether a user of its own can make the user namespace bubblewrap needs: probed once, as a
// user no run has, and with no reaper left behind for the system's init to collect.
bool own_user_namespaces() {
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [&] {
    process::ProcessSpec probe;
    probe.argv = {tool("bwrap"), "--unshare-all", "--as-pid-1", "--ro-bind", "/", "/"};
    probe.argv.insert(probe.argv.end(), {"--", tool("true")});
    probe.run_as = sandbox_user();
    probe.capture_stdout = false;
    probe.time_limit = std::chrono::seconds(10);
    const process::ProcessResult r = process::run_process(probe);
    usable = r.end == process::ProcessResult::End::Exited && r.exit_code == 0;
  });
  return usable;
}

// Whether a run can have the fork gate: its filter needs a listener of its own, which the
// kernel refuses under a filter that has one already (a container that answers calls itself).
// Without it, the kernel's limit counts the program's processes and threads together.
bool fork_gate_usable() {
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [&] {
    process::ProcessSpec probe;
    probe.argv = {tool("true")};
    probe.capture_stdout = false;
    probe.time_limit = std::chrono::seconds(10);
    probe.fork_gate = {fork_gate_filter(), [](pid_t, pid_t) { return true; }};
    const process::ProcessResult r = process::run_process(probe);
    usable = r.end == process::ProcessResult::End::Exited && r.exit_code == 0;
  });
  return usable;
}

}  // namespace

std::optional<uid_t> sandbox_user() {
  if (::geteuid() != 0) return std::nullopt;
  thread_local std::uint8_t calls = 0;
  return uid_t(1) << 30 | (uid_t(::gettid()) & 0x3FFFFF) << 8 | calls++;
}

Launch launch_for(const Sandbox& box) {
  if (box.launch) return *box.launch;
  if (!box.run_as) return Launch::UserNamespace;
  // The service manager is asked as root for a run's memory scope, before any user switch.
  if (run_memory_scope()) return Launch::SwitchInside;
  return covers_for(*box.run_as, box) && own_user_namespaces() ? Launch::OwnUser
                                                               : Launch::SwitchInside;
}

process::ProcessSpec sandboxed(const Sandbox& box, const std::vector<std::string>& program,
                               std::chrono::seconds limit) {
  process::ProcessSpec spec;
  spec.time_limit = limit;
  spec.limits.cpu_seconds = unsigned(limit.count()) + 1;
  spec.limits.data_bytes = kMemoryBytes;
  spec.limits.address_space_bytes = kAddressSpaceBytes;
  spec.limits.file_bytes = kFileBytes;
  spec.limits.open_files = kOpenFiles;
  spec.cwd = box.work.string();
  spec.env = environment(box);
  // The kernel's process limit counts threads too: with the gate counting processes, it holds
  // the threads.
  const bool gated = fork_gate_usable();
  const unsigned tasks = gated ? kMaxTasks : kMaxProcesses;
  if (!box.bubblewrap) {
    spec.argv = program;
    spec.syscall_filter = run_syscall_filter();
    if (gated)
      spec.fork_gate = {fork_gate_filter(),
                        process_gate({.own = {}, .user = box.run_as}, kMaxProcesses)};
    // Only a user of its own makes the kernel's limit about this run alone.
    if (box.run_as) {
      spec.run_as = box.run_as;
      spec.limits.processes = tasks;
    }
  } else {
    const Launch launch = launch_for(box);
    spec.argv = bwrap_argv(box, launch, program);
    const process::ChildPipe filter{.to_child = true, .data = filter_bytes()};
    // bubblewrap's first process is the sandbox's own; so is the one that starts the sandbox's
    // PID namespace, unless the program is that one.
    if (gated)
      spec.fork_gate = {
          fork_gate_filter(),
          process_gate(
              {.own = {.first = true, .namespace_first = launch != Launch::OwnUser}, .user = {}},
              kMaxProcesses)};
    switch (launch) {
      case Launch::UserNamespace:
        // bubblewrap's information out, the go-ahead in, then the filter.
        spec.pipes = {{.to_child = false, .data = {}}, {.to_child = true, .data = {}}, filter};
        spec.started = [tasks](pid_t, process::PipeEnds ends, auto deadline) {
          return limit_processes(tasks, ends, deadline);
        };
        break;
      case Launch::OwnUser:
        // The user's processes are this run's alone, bubblewrap's monitor outside the sandbox
        // among them: the code gets `tasks`.
        spec.run_as = box.run_as;
        spec.covers =
            covers_for(*box.run_as, box).value_or(std::vector<process::ProcessSpec::Cover>{});
        spec.limits.processes = tasks + 1;
        spec.pipes = {filter};
        break;
      case Launch::SwitchInside:
        // Set before bubblewrap starts: root is exempt, the user the code is handed to is not.
        spec.limits.processes = tasks;
        spec.pipes = {filter};
        break;
    }
  }
  // The manager is asked as the user it was probed as: not after the switch to a user of its own.
  if (const auto& scope = run_memory_scope(); scope && !spec.run_as) {
    spec.argv.insert(spec.argv.begin(), scope->command.begin(), scope->command.end());
    spec.env->insert(spec.env->end(), scope->env.begin(), scope->env.end());
  }
  return spec;
}

bool bindable_folder(const fs::path& folder) {
  const fs::path p = folder.lexically_normal();
  if (p.empty() || p == p.root_path()) return false;
  std::vector<fs::path> user_folders;
  if (const fs::path home = home_folder(); !home.empty()) {
    user_folders = {home, home / ".local" / "share", home / ".local" / "state", home / ".config",
                    home / ".cache"};
  }
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    if (const char* value = std::getenv(name); value && *value == '/')
      user_folders.emplace_back(value);
  std::vector<fs::path> data;
  for (auto dir : {paths::app_data_dir(), paths::former_app_data_dir()})
    if (dir) data.push_back(*dir);
  user_folders.insert(user_folders.end(), data.begin(), data.end());
  const auto holds = [&](const fs::path& f) {
    const fs::path u = f.lexically_normal();
    return u == p || within(u, p);
  };
  return std::ranges::none_of(user_folders, holds) &&
         std::ranges::none_of(data, [&](const fs::path& d) { return within(p, d); });
}

std::vector<fs::path> toolchain_folders(const fs::path& file) {
  if (file.empty() || in_system_folder(file)) return {};
  const fs::path dir = file.parent_path();
  const fs::path prefix = dir.filename() == "bin" ? dir.parent_path() : dir;
  if (bindable_folder(prefix)) return {prefix};
  return {file};
}

}  // namespace tolm::solve

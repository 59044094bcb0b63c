#include "solve/sandbox.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "solve/memory_scope.h"

namespace tolm::solve {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin";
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

std::vector<std::string> environment(const fs::path& work) {
  const char* lang = std::getenv("LANG");
  return {std::string("PATH=") + kPath, std::string("LANG=") + (lang && *lang ? lang : "C.UTF-8"),
          "HOME=" + work.string(), "TMPDIR=" + work.string()};
}

std::string tool(const char* name) {
  return find_on_path(name).value_or(std::string("/usr/bin/") + name);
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
  std::vector<std::string> args;

 private:
  std::set<fs::path> made;
};

std::vector<std::string> bwrap_argv(const Sandbox& box, const std::vector<std::string>& program) {
  const bool root = box.run_as.has_value();
  BwrapArgs b;
  b.add({tool("bwrap")});
  if (root) {
    // Root needs no user namespace to build the sandbox, and without one the code can still be
    // handed to an unprivileged user below.
    b.add({"--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts",
           "--unshare-cgroup-try"});
  } else {
    b.add({"--unshare-all"});
  }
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
  b.add({"--dev", "/dev", "--proc", "/proc", "--perms", "1777", "--size", std::to_string(kTmpBytes),
         "--tmpfs", "/tmp"});
  b.mounted("/tmp");
  const fs::path home = home_folder();
  if (!home.empty() && home != "/" && !in_system_folder(home) && home != "/tmp") {
    b.parents(home);
    b.add(
        {"--perms", "0755", "--size", std::to_string(kHiddenHomeBytes), "--tmpfs", home.string()});
    b.mounted(home);
  }
  for (const auto& p : box.read_only) {
    if (in_system_folder(p)) continue;
    b.parents(p);
    b.add({"--ro-bind", p.string(), p.string()});
    b.mounted(p);
  }
  b.parents(box.work);
  b.add(
      {"--bind", box.work.string(), box.work.string(), "--chdir", box.work.string(), "--clearenv"});
  for (const auto& e : environment(box.work)) {
    auto eq = e.find('=');
    b.add({"--setenv", e.substr(0, eq), e.substr(eq + 1)});
  }
  b.add({"--"});
  if (root) {
    const std::string uid = std::to_string(*box.run_as);
    b.add({tool("setpriv"), "--reuid", uid, "--regid", uid, "--clear-groups", "--inh-caps=-all",
           "--bounding-set=-all", "--no-new-privs", "--"});
  }
  // Root's own limit is set before bubblewrap starts (root is exempt, the user above is not);
  // otherwise it is set inside the namespace, where it counts only this run's processes.
  if (!root) b.add({tool("prlimit"), "--nproc=" + std::to_string(kMaxProcesses), "--"});
  b.args.insert(b.args.end(), program.begin(), program.end());
  return b.args;
}

}  // namespace

std::optional<uid_t> sandbox_user() {
  if (::geteuid() != 0) return std::nullopt;
  return uid_t(1) << 30 | uid_t(::gettid());
}

ProcessSpec sandboxed(const Sandbox& box, const std::vector<std::string>& program,
                      std::chrono::seconds limit) {
  ProcessSpec spec;
  spec.time_limit = limit;
  spec.limits.cpu_seconds = unsigned(limit.count()) + 1;
  spec.limits.data_bytes = kMemoryBytes;
  spec.limits.address_space_bytes = kAddressSpaceBytes;
  spec.limits.file_bytes = kFileBytes;
  spec.cwd = box.work.string();
  spec.env = environment(box.work);
  if (box.bubblewrap) {
    spec.argv = bwrap_argv(box, program);
    if (box.run_as) spec.limits.processes = kMaxProcesses;
  } else {
    spec.argv = program;
    // Only a user of its own makes the process limit about this run alone.
    if (box.run_as) {
      spec.run_as = box.run_as;
      spec.limits.processes = kMaxProcesses;
    }
  }
  // The manager is asked as the user it was probed as: not after the switch to a user of its own.
  if (const auto& scope = run_memory_scope(); scope && !spec.run_as) {
    spec.argv.insert(spec.argv.begin(), scope->command.begin(), scope->command.end());
    spec.env->insert(spec.env->end(), scope->env.begin(), scope->env.end());
  }
  return spec;
}

std::vector<fs::path> toolchain_folders(const fs::path& file) {
  if (file.empty() || in_system_folder(file)) return {};
  const fs::path home = home_folder();
  auto too_wide = [&](const fs::path& p) {
    return p == p.root_path() || (!home.empty() && (p == home || within(home, p)));
  };
  fs::path dir = file.parent_path();
  fs::path prefix = dir.filename() == "bin" ? dir.parent_path() : dir;
  if (!too_wide(prefix)) return {prefix};
  if (!too_wide(dir)) return {dir};
  return {file};
}

}  // namespace tolm::solve

#include "shell/restart.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/paths.h"

namespace tolm::shell::restart {

namespace fs = std::filesystem;

std::filesystem::path installed_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "/proc/self/exe";
  return p;
}

bool is_engine_process(const std::vector<std::string>& argv) {
  static constexpr std::array<std::string_view, 3> kNames = {
      "WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess"};
  if (argv.empty()) return false;
  // The sandbox runs the engine's program after bwrap's "--".
  auto program = argv.begin();
  if (fs::path(*program).filename() == "bwrap") {
    program = std::find(argv.begin(), argv.end(), "--");
    if (program == argv.end() || ++program == argv.end()) return false;
  }
  return std::ranges::find(kNames, fs::path(*program).filename().string()) != kNames.end();
}

pid_t parent_of(pid_t pid) {
  // The command name sits in parentheses and may itself hold spaces or parentheses, so the
  // fields start after the last ')'.
  // A process that ends while it is read fails the read (ESRCH): it has no parent to give.
  const std::string stat =
      paths::read_file(fs::path("/proc") / std::to_string(pid) / "stat").value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  // ") S <ppid> ..."
  std::size_t pos = stat.find(' ', close + 3);
  if (pos == std::string::npos) return -1;
  try {
    return static_cast<pid_t>(std::stol(stat.substr(pos + 1)));
  } catch (...) {
    return -1;
  }
}

namespace {

std::vector<std::string> command_line(const fs::path& proc) {
  const std::string raw = paths::read_file(proc / "cmdline").value_or("");
  std::vector<std::string> argv;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

}  // namespace

std::vector<pid_t> engine_children(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (parent_of(pid) != parent) continue;
    if (is_engine_process(command_line(entry.path()))) out.push_back(pid);
  }
  return out;
}

bool child_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;  // already reaped, or not ours
  return info.si_pid == pid;
}

}  // namespace tolm::shell::restart

#include "solve/process_gate.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"

namespace tolm::solve {

namespace {

// A walk that keeps finding processes end under it gives up (and refuses the fork).
constexpr int kWalks = 100;

std::string proc(pid_t pid) {
  return "/proc/" + std::to_string(pid);
}

std::vector<pid_t> numbers(std::string_view text) {
  std::vector<pid_t> out;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    pid_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc()) break;
    out.push_back(n);
    text.remove_prefix(std::size_t(end - text.data()));
  }
  return out;
}

// A line of /proc/PID/status after its key, or nothing when the process is gone.
std::optional<std::string> status_line(pid_t pid, std::string_view key) {
  const auto status = paths::read_file(proc(pid) + "/status");
  if (!status) return std::nullopt;
  const auto at = status->find("\n" + std::string(key));
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + 1 + key.size();
  return status->substr(from, status->find('\n', from) - from);
}

// The threads of a process, or nothing when it is gone.
std::optional<std::vector<pid_t>> threads(pid_t pid) {
  DIR* dir = ::opendir((proc(pid) + "/task").c_str());
  if (!dir) return std::nullopt;
  std::vector<pid_t> out;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') out.push_back(pid_t(std::atoi(e->d_name)));
  ::closedir(dir);
  return out;
}

// The processes one thread started (a fork's new process is its caller's child); nothing when
// the thread is gone.
std::optional<std::vector<pid_t>> children_of_thread(pid_t pid, pid_t thread) {
  const auto text = paths::read_file(proc(pid) + "/task/" + std::to_string(thread) + "/children");
  if (!text) return std::nullopt;
  return numbers(*text);
}

// Whether a thread is alive (not a zombie); its state follows the command's closing bracket.
bool thread_alive(pid_t pid, pid_t thread) {
  const auto stat = paths::read_file(proc(pid) + "/task/" + std::to_string(thread) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

// A process is alive while any of its threads is: the first thread may have ended before
// the others.
bool alive(pid_t pid, const std::vector<pid_t>& tids) {
  return std::ranges::any_of(tids, [&](pid_t t) { return thread_alive(pid, t); });
}

std::size_t namespace_depth(pid_t pid) {
  const auto ids = status_line(pid, "NSpid:");
  return ids ? numbers(*ids).size() : 0;
}

// The first process of a PID namespace one below ours: bubblewrap's sandbox.
bool namespace_first(pid_t pid) {
  static const std::size_t ours = namespace_depth(::getpid());
  const auto ids = status_line(pid, "NSpid:");
  if (!ids) return false;
  const auto n = numbers(*ids);
  return n.size() == ours + 1 && n.back() == 1;
}

// Every live process of the run, from its first one down. Orphans go to the first process of
// the sandbox's namespace, so none leaves the tree; but one that ends during the walk hands
// its children to that one, maybe after that one's were read: the walk is made again until
// every process it counted is still alive after it.
std::optional<std::vector<pid_t>> run_processes(pid_t run) {
  for (int walk = 0; walk < kWalks; ++walk) {
    std::vector<pid_t> found, todo{run};
    while (!todo.empty()) {
      const pid_t pid = todo.back();
      todo.pop_back();
      const auto tids = threads(pid);
      if (!tids || !alive(pid, *tids)) continue;
      found.push_back(pid);
      for (pid_t t : *tids)
        for (pid_t child : children_of_thread(pid, t).value_or(std::vector<pid_t>{}))
          todo.push_back(child);
    }
    if (std::ranges::all_of(found, [](pid_t pid) {
          const auto tids = threads(pid);
          return tids && alive(pid, *tids);
        }))
      return found;
  }
  return std::nullopt;
}

// Every live process of `user` on the system.
std::vector<pid_t> user_processes(uid_t user) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const pid_t pid = pid_t(std::atoi(e->d_name));
    const auto ids = status_line(pid, "Uid:");
    if (!ids || numbers(*ids).empty() || uid_t(numbers(*ids)[0]) != user) continue;
    if (const auto tids = threads(pid); tids && alive(pid, *tids)) found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

struct Gate {
  OwnProcesses own;
  std::optional<uid_t> user;
  unsigned limit;
  // Forks let through whose new process may not be in the tree yet, by the thread that made
  // each: what that thread's children were at the time.
  std::map<pid_t, std::vector<pid_t>> pending;

  bool is_own(pid_t run, pid_t pid) const {
    return (own.first && pid == run) || (own.namespace_first && namespace_first(pid));
  }

  // Drops each pending fork whose process has appeared or whose thread is gone. One whose
  // process failed to start stays until its thread forks again or ends: a place too few.
  void settle(pid_t asking) {
    pending.erase(asking);  // a thread's new call means its last one returned
    std::erase_if(pending, [](const auto& entry) {
      const auto& [thread, before] = entry;
      const auto pid = status_line(thread, "Tgid:");
      const auto ids = pid ? numbers(*pid) : std::vector<pid_t>{};
      const auto now = ids.empty() ? std::nullopt : children_of_thread(ids[0], thread);
      return !now || std::ranges::any_of(*now, [&](pid_t c) {
        return std::ranges::find(before, c) == before.end();
      });
    });
  }

  bool allow(pid_t run, pid_t thread) {
    const auto tgid_line = status_line(thread, "Tgid:");
    const auto tgid = tgid_line ? numbers(*tgid_line) : std::vector<pid_t>{};
    // Gone: its call is over anyway.
    if (tgid.empty()) return false;
    if (is_own(run, tgid[0])) return true;
    settle(thread);
    const auto processes = user ? std::optional(user_processes(*user)) : run_processes(run);
    if (!processes) return false;
    const auto counted =
        std::ranges::count_if(*processes, [&](pid_t p) { return !is_own(run, p); });
    if (std::size_t(counted) + pending.size() >= limit) return false;
    pending[thread] = children_of_thread(tgid[0], thread).value_or(std::vector<pid_t>{});
    return true;
  }
};

}  // namespace

process::ForkCheck process_gate(Counted counted, unsigned limit) {
  auto gate = std::make_shared<Gate>(Gate{counted.own, counted.user, limit, {}});
  return [gate](pid_t run, pid_t thread) { return gate->allow(run, thread); };
}

}  // namespace tolm::solve

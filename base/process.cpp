#include "base/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace tolm::process {

namespace {

std::string os_error_text(int err) {
  return std::system_category().message(err);
}

// The file `program` names: as given when it holds a '/', else the first executable regular
// file of that name along `search_path` (an empty entry is the working folder).
std::expected<std::string, int> resolve(std::string_view program, std::string_view search_path) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string_view::npos) return std::string(program);
  int err = ENOENT;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string dir(search_path.substr(start, end - start));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    start = end + 1;
  }
  return std::unexpected(err);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// In the new process, before exec: only async-signal-safe calls.
void redirect(int fd, const char* path, int flags) {
  int opened = ::open(path, flags);
  if (opened >= 0 && opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
}

struct SharedStart {
  int (*body)(void*);
  void* arg;
  const sigset_t* mask;
};

int shared_start(void* p) {
  const auto* start = static_cast<const SharedStart*>(p);
  // The handler table is the child's own copy: none of our handlers may run here.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    ::sigaction(sig, &action, nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, start->mask, nullptr);
  return start->body(start->arg);
}

}  // namespace

pid_t spawn_sharing_memory(int (*body)(void*), void* arg) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  SharedStart start{body, arg, &old};
  const pid_t pid = ::clone(shared_start, static_cast<char*>(stack) + kStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  errno = err;
  return pid;
}

Result<void> spawn_detached(std::string_view program, std::span<const std::string> args,
                            const DetachedOptions& options) {
  auto path = resolve(program, options.search_path);
  if (!path) return fail(os_error_text(path.error()));

  // Everything the new processes use is made before fork.
  std::vector<std::string> owned;
  owned.emplace_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool quiet = options.quiet;

  // The exec's error number comes back through a pipe that a good exec closes by itself.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));

  // Two forks: the middle process ends at once, so the program is handed to init and never
  // waits on us to be reaped.
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    close_fd(report[0]);
    close_fd(report[1]);
    return fail(os_error_text(err));
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t started = ::fork();
    if (started != 0) {
      if (started < 0) {
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
      }
      ::_exit(started < 0 ? 127 : 0);
    }
    redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
    if (quiet) {
      redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
      redirect(STDERR_FILENO, "/dev/null", O_WRONLY);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(path->c_str(), argv.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }

  close_fd(report[1]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) return fail(os_error_text(err));
  return {};
}

std::string search_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

Result<void> open_in_browser(const std::string& uri) {
  const std::string args[] = {uri};
  return spawn_detached("xdg-open", args, {.search_path = search_path(), .quiet = true});
}

}  // namespace tolm::process

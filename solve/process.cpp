#include "solve/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/process.h"

extern char** environ;

namespace tolm::solve {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The state polls when the exit cannot be watched through a process descriptor.
constexpr milliseconds kPoll{50};
// How long a killed run's other processes get to be gone.
constexpr milliseconds kGone{5000};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

std::string os_text(int err) {
  return std::strerror(err);
}

// Everything the child needs, built before it starts: then only async-signal-safe calls.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int in = -1, out = -1, err = -1;  // -1: /dev/null
  int report = -1;                  // receives errno when setting up or exec fails
  const Limits* limits = nullptr;
  std::optional<uid_t> run_as;
  sigset_t mask;
};

[[noreturn]] void child_fail(int report) {
  int e = errno;
  ssize_t n = ::write(report, &e, sizeof e);
  (void)n;
  _exit(127);
}

void set_limit(int resource, rlim_t value, int report) {
  struct rlimit rl {
    value, value
  };
  if (::setrlimit(resource, &rl) != 0) child_fail(report);
}

[[noreturn]] void child_main(const ChildPlan& p) {
  ::signal(SIGPIPE, SIG_DFL);
  ::pthread_sigmask(SIG_SETMASK, &p.mask, nullptr);
  if (::setsid() < 0) child_fail(p.report);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) child_fail(p.report);
  if (::dup2(p.in >= 0 ? p.in : null_fd, 0) < 0) child_fail(p.report);
  if (::dup2(p.out >= 0 ? p.out : null_fd, 1) < 0) child_fail(p.report);
  if (::dup2(p.err >= 0 ? p.err : null_fd, 2) < 0) child_fail(p.report);
  // Nothing else the application holds open reaches the program.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  if (p.cwd && ::chdir(p.cwd) != 0) child_fail(p.report);
  set_limit(RLIMIT_CORE, 0, p.report);
  if (p.limits->cpu_seconds) set_limit(RLIMIT_CPU, p.limits->cpu_seconds, p.report);
  if (p.limits->data_bytes) set_limit(RLIMIT_DATA, p.limits->data_bytes, p.report);
  if (p.limits->address_space_bytes) set_limit(RLIMIT_AS, p.limits->address_space_bytes, p.report);
  if (p.limits->file_bytes) set_limit(RLIMIT_FSIZE, p.limits->file_bytes, p.report);
  // Counted per user: meaningful for a user whose only processes are this run's.
  if (p.limits->processes) set_limit(RLIMIT_NPROC, *p.limits->processes, p.report);
  // Raw system calls: the C library's wrappers would signal the threads whose memory this
  // child shares.
  if (p.run_as) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) child_fail(p.report);
    if (::syscall(SYS_setresgid, *p.run_as, *p.run_as, *p.run_as) != 0) child_fail(p.report);
    if (::syscall(SYS_setresuid, *p.run_as, *p.run_as, *p.run_as) != 0) child_fail(p.report);
  }
  ::execve(p.argv[0], p.argv.data(), p.envp.data());
  child_fail(p.report);
}

// Blocks SIGPIPE on this thread while it writes to a program that may have gone; a signal raised
// meanwhile is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    struct timespec zero {
      0, 0
    };
    while (::sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  const sigset_t& old() const { return old_; }

 private:
  sigset_t old_;
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) {
  auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos)
    return runnable(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

ProcessResult run_process(const ProcessSpec& spec) {
  ProcessResult result;
  SigpipeGuard sigpipe;

  Fd in_r, in_w, out_r, out_w, err_r, err_w, rep_r, rep_w;
  if ((spec.input && !make_pipe(in_r, in_w)) || (spec.capture_stdout && !make_pipe(out_r, out_w)) ||
      (spec.capture_stderr && !make_pipe(err_r, err_w)) || !make_pipe(rep_r, rep_w)) {
    result.error = os_text(errno);
    return result;
  }

  std::vector<std::string> env_store = spec.env.value_or(std::vector<std::string>{});
  ChildPlan plan;
  for (const auto& a : spec.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  if (spec.env) {
    for (auto& e : env_store) plan.envp.push_back(e.data());
  } else {
    for (char** e = environ; *e; ++e) plan.envp.push_back(*e);
  }
  plan.envp.push_back(nullptr);
  plan.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  plan.in = in_r.fd;
  plan.out = out_w.fd;
  plan.err = err_w.fd;
  plan.report = rep_w.fd;
  plan.limits = &spec.limits;
  plan.run_as = spec.run_as;
  plan.mask = sigpipe.old();
  if (spec.argv.empty()) {
    result.error = os_text(ENOENT);
    return result;
  }

  // Started sharing our memory until it execs: after a fork every page the speech decoder
  // writes would fault again on its next decode.
  const pid_t pid = tolm::process::spawn_sharing_memory(
      [](void* p) -> int { child_main(*static_cast<const ChildPlan*>(p)); }, &plan);
  if (pid < 0) {
    result.error = os_text(errno);
    return result;
  }

  in_r.reset();
  out_w.reset();
  err_w.reset();
  rep_w.reset();
  {
    int child_errno = 0;
    ssize_t n;
    do n = ::read(rep_r.fd, &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    if (n == sizeof child_errno) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.error = os_text(child_errno);
      return result;
    }
  }

  Fd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (in_w) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  const std::string empty;
  const std::string& input = spec.input ? *spec.input : empty;
  if (in_w && input.empty()) in_w.reset();

  auto deadline = Clock::now() + spec.time_limit;
  bool exited = false, overflow = false, wait_failed = false;
  while (true) {
    if (!exited) {
      siginfo_t info{};
      const int rc = ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc != 0 && errno != EINTR) {
        wait_failed = true;
        break;
      }
      if (rc == 0 && info.si_pid == pid) {
        exited = true;
        // Leftovers of the run go with it; the unreaped leader keeps the group id ours.
        ::kill(-pid, SIGKILL);
        in_w.reset();
      }
    }
    if (exited && !out_r && !err_r) break;
    const auto now = Clock::now();
    if (now >= deadline || overflow) break;

    std::array<pollfd, 4> fds{};
    std::size_t n = 0;
    auto add = [&](Fd& f, short events) {
      if (f) fds[n++] = pollfd{f.fd, events, 0};
    };
    add(in_w, POLLOUT);
    add(out_r, POLLIN);
    add(err_r, POLLIN);
    if (!exited) add(pidfd, POLLIN);
    auto wait = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    if (!pidfd && !exited) wait = std::min(wait, kPoll);
    if (::poll(fds.data(), n, int(wait.count())) < 0 && errno != EINTR) break;

    for (std::size_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      if (in_w && fd == in_w.fd) {
        ssize_t w = ::write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += std::size_t(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          // Delivered (or refused by a program that left): the run's own time starts now.
          in_w.reset();
          deadline = Clock::now() + spec.time_limit;
        }
      } else if ((out_r && fd == out_r.fd) || (err_r && fd == err_r.fd)) {
        Fd& src = out_r && fd == out_r.fd ? out_r : err_r;
        std::string& dst = &src == &out_r ? result.out : result.err;
        char buf[65536];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          dst.append(buf, std::size_t(r));
          if (result.out.size() + result.err.size() > spec.output_cap) overflow = true;
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          src.reset();
        }
      }
    }
  }

  if (!exited) ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t w;
  do w = ::waitpid(pid, &status, 0);
  while (w < 0 && errno == EINTR);
  // A sandbox's inner processes sit in a session and PID namespace of their own: they die with
  // the leader, but only a moment later. Each holds the output pipes until it is gone, so the run
  // is over when both read ends see their end.
  const auto gone_by = Clock::now() + kGone;
  while ((out_r || err_r) && Clock::now() < gone_by) {
    std::array<pollfd, 2> fds{};
    std::array<Fd*, 2> owners{};
    std::size_t n = 0;
    for (Fd* f : {&out_r, &err_r})
      if (*f) owners[n] = f, fds[n++] = pollfd{f->fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(gone_by - Clock::now());
    if (::poll(fds.data(), n, int(left.count()) + 1) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) owners[i]->reset();
    }
  }
  if (wait_failed || w < 0) {
    result.end = ProcessResult::End::WaitFailed;
    result.error = os_text(w < 0 ? errno : ECHILD);
    result.out.clear();
    return result;
  }
  if (!exited || overflow) {
    result.end = ProcessResult::End::TimedOut;
    result.out.clear();
    return result;
  }
  result.end = ProcessResult::End::Exited;
  result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace tolm::solve

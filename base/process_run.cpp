#include "base/process_run.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/process.h"

extern char** environ;

namespace tolm::process {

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

// One step of covering folders, prepared before the child starts.
struct MountStep {
  enum Kind { Open, Tmpfs, Dir, File, Bind } kind;
  const char* path;
  std::size_t slot = 0;  // Open, Bind: which kept descriptor
};

// Everything the child needs, built before it starts: then only async-signal-safe calls.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int in = -1, out = -1, err = -1;  // -1: /dev/null
  int report = -1;                  // receives errno when setting up or exec fails
  int program = -1;                 // the program's file, when run from an open one
  const Limits* limits = nullptr;
  std::optional<uid_t> run_as;
  const sock_fprog* filter = nullptr;
  const sock_fprog* gate = nullptr;  // the fork gate's filter
  int gate_socket = -1;              // where its listener goes
  // Child ends of the extra pipes, which become descriptors 3, 4, ...
  const int* extra = nullptr;
  std::size_t extra_count = 0;
  const MountStep* mounts = nullptr;
  std::size_t mount_count = 0;
  int* kept = nullptr;  // the descriptors of the folders kept under covers, opened by the child
  sigset_t mask;
};

[[noreturn]] void child_fail(int report) {
  int e = errno;
  ssize_t n = ::write(report, &e, sizeof e);
  (void)n;
  _exit(127);
}

// "/proc/self/fd/N" without the C library's formatting, which is not safe in the child.
void fd_path(int fd, char (&out)[32]) {
  char digits[12];
  int n = 0;
  do digits[n++] = char('0' + fd % 10);
  while ((fd /= 10) > 0);
  const char prefix[] = "/proc/self/fd/";
  std::size_t at = 0;
  for (char c : std::string_view(prefix)) out[at++] = c;
  while (n > 0) out[at++] = digits[--n];
  out[at] = '\0';
}

// The run's own mount namespace with the covers of ProcessSpec::covers in place. The kept
// folders are opened inside it first: a bind mount takes its source from the caller's namespace.
void cover_folders(const ChildPlan& p) {
  if (::unshare(CLONE_NEWNS) != 0) child_fail(p.report);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) child_fail(p.report);
  for (std::size_t i = 0; i < p.mount_count; ++i) {
    const MountStep& step = p.mounts[i];
    switch (step.kind) {
      case MountStep::Open:
        p.kept[step.slot] = ::open(step.path, O_PATH | O_CLOEXEC);
        if (p.kept[step.slot] < 0) child_fail(p.report);
        break;
      case MountStep::Tmpfs:
        if (::mount("tmpfs", step.path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0)
          child_fail(p.report);
        break;
      case MountStep::Dir:
        if (::mkdir(step.path, 0755) != 0 && errno != EEXIST) child_fail(p.report);
        break;
      case MountStep::File: {
        const int fd = ::open(step.path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) child_fail(p.report);
        ::close(fd);
        break;
      }
      case MountStep::Bind: {
        char source[32];
        fd_path(p.kept[step.slot], source);
        if (::mount(source, step.path, nullptr, MS_BIND | MS_REC, nullptr) != 0)
          child_fail(p.report);
        break;
      }
    }
  }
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
  // First, while the descriptors are as the parent left them; it holds no call made here.
  if (p.gate && !install_fork_gate(p.gate, p.gate_socket)) child_fail(p.report);
  if (::setsid() < 0) child_fail(p.report);
  const int first_free = 3 + int(p.extra_count);
  // Out of the way of the descriptors the program gets.
  const int program = p.program >= 0 ? ::fcntl(p.program, F_DUPFD_CLOEXEC, first_free) : -1;
  if (p.program >= 0 && program < 0) child_fail(p.report);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) child_fail(p.report);
  if (::dup2(p.in >= 0 ? p.in : null_fd, 0) < 0) child_fail(p.report);
  if (::dup2(p.out >= 0 ? p.out : null_fd, 1) < 0) child_fail(p.report);
  if (::dup2(p.err >= 0 ? p.err : null_fd, 2) < 0) child_fail(p.report);
  // Each extra end is first copied above its target numbers, so that moving one down never
  // overwrites another still to move.
  for (std::size_t i = 0; i < p.extra_count; ++i) {
    const int high = ::fcntl(p.extra[i], F_DUPFD_CLOEXEC, first_free);
    if (high < 0 || ::dup2(high, 3 + int(i)) < 0) child_fail(p.report);
  }
  // Nothing else the application holds open reaches the program.
  ::syscall(SYS_close_range, unsigned(first_free), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  if (p.mount_count) cover_folders(p);
  if (p.cwd && ::chdir(p.cwd) != 0) child_fail(p.report);
  set_limit(RLIMIT_CORE, 0, p.report);
  if (p.limits->cpu_seconds) set_limit(RLIMIT_CPU, p.limits->cpu_seconds, p.report);
  if (p.limits->data_bytes) set_limit(RLIMIT_DATA, p.limits->data_bytes, p.report);
  if (p.limits->address_space_bytes) set_limit(RLIMIT_AS, p.limits->address_space_bytes, p.report);
  if (p.limits->file_bytes) {
    set_limit(RLIMIT_FSIZE, p.limits->file_bytes, p.report);
    // A write past the limit fails with EFBIG for every process of the run alike: the signal
    // would end only those that are not the first process of a PID namespace, which ignores it.
    ::signal(SIGXFSZ, SIG_IGN);
  }
  if (p.limits->open_files) set_limit(RLIMIT_NOFILE, p.limits->open_files, p.report);
  // Counted per user: meaningful for a user whose only processes are this run's.
  if (p.limits->processes) set_limit(RLIMIT_NPROC, *p.limits->processes, p.report);
  // Raw system calls: the C library's wrappers would signal the threads whose memory this
  // child shares.
  if (p.run_as) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) child_fail(p.report);
    if (::syscall(SYS_setresgid, *p.run_as, *p.run_as, *p.run_as) != 0) child_fail(p.report);
    if (::syscall(SYS_setresuid, *p.run_as, *p.run_as, *p.run_as) != 0) child_fail(p.report);
  }
  if (p.filter) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(p.report);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, p.filter) != 0) child_fail(p.report);
  }
  if (program >= 0)
    ::syscall(SYS_execveat, program, "", p.argv.data(), p.envp.data(), AT_EMPTY_PATH);
  else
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

bool write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Waits for the child's end; its status goes to `status` when given.
pid_t reap(pid_t pid, int* status = nullptr) {
  int ignored = 0;
  pid_t w;
  do w = ::waitpid(pid, status ? status : &ignored, 0);
  while (w < 0 && errno == EINTR);
  return w;
}

// Every pipe of a run, both ends. Ours close when they go; the child's once it has started.
struct Pipes {
  Fd in_r, in_w, out_r, out_w, err_r, err_w, rep_r, rep_w;
  Fd gate_ours, gate_child;  // the fork gate's listener comes through these
  // The extra pipes: the child's ends, and ours for `started`.
  std::vector<Fd> child_ends, our_ends;
};

// The error text when a pipe cannot be made (or filled).
std::optional<std::string> open_pipes(const ProcessSpec& spec, Pipes& p) {
  if ((spec.input && !make_pipe(p.in_r, p.in_w)) ||
      (spec.capture_stdout && !make_pipe(p.out_r, p.out_w)) ||
      (spec.capture_stderr && !make_pipe(p.err_r, p.err_w)) || !make_pipe(p.rep_r, p.rep_w))
    return os_text(errno);
  if (spec.fork_gate) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return os_text(errno);
    p.gate_ours = Fd(ends[0]);
    p.gate_child = Fd(ends[1]);
  }
  // A pipe with data is filled and closed here; the program reads it to its end.
  p.child_ends.resize(spec.pipes.size());
  p.our_ends.resize(spec.pipes.size());
  for (std::size_t i = 0; i < spec.pipes.size(); ++i) {
    const ChildPipe& pipe = spec.pipes[i];
    Fd& read_end = pipe.to_child ? p.child_ends[i] : p.our_ends[i];
    Fd& write_end = pipe.to_child ? p.our_ends[i] : p.child_ends[i];
    if (!make_pipe(read_end, write_end) || (pipe.data && !write_whole(write_end.fd, *pipe.data)))
      return os_text(errno);
    if (pipe.data) p.our_ends[i].reset();
  }
  return std::nullopt;
}

// The child's plan with everything it points into. Built in place, never moved.
struct ChildSide {
  ChildPlan plan;
  std::vector<int> extra;
  sock_fprog filter{};
  sock_fprog gate{};
  std::deque<std::string> between;  // the folders made between a cover and what it keeps
  std::vector<MountStep> mounts;
  std::vector<int> kept;
  std::vector<std::string> env;

  ChildSide(const ProcessSpec& spec, const Pipes& pipes, const sigset_t& mask) {
    for (const Fd& f : pipes.child_ends) extra.push_back(f.fd);
    filter = {static_cast<unsigned short>(spec.syscall_filter.size()),
              const_cast<sock_filter*>(spec.syscall_filter.data())};
    plan_covers(spec);
    env = spec.env.value_or(std::vector<std::string>{});
    for (const auto& a : spec.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    plan.program = spec.program_fd;
    if (spec.env) {
      for (auto& e : env) plan.envp.push_back(e.data());
    } else {
      for (char** e = environ; *e; ++e) plan.envp.push_back(*e);
    }
    plan.envp.push_back(nullptr);
    plan.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
    plan.in = pipes.in_r.fd;
    plan.out = pipes.out_w.fd;
    plan.err = pipes.err_w.fd;
    plan.report = pipes.rep_w.fd;
    plan.limits = &spec.limits;
    plan.run_as = spec.run_as;
    if (!spec.syscall_filter.empty()) plan.filter = &filter;
    if (spec.fork_gate) {
      gate = {static_cast<unsigned short>(spec.fork_gate->filter.size()),
              const_cast<sock_filter*>(spec.fork_gate->filter.data())};
      plan.gate = &gate;
      plan.gate_socket = pipes.gate_child.fd;
    }
    plan.extra = extra.data();
    plan.extra_count = extra.size();
    plan.mounts = mounts.data();
    plan.mount_count = mounts.size();
    plan.kept = kept.data();
    plan.mask = mask;
  }
  ChildSide(const ChildSide&) = delete;
  ChildSide& operator=(const ChildSide&) = delete;

 private:
  // Every kept folder is opened first, while nothing is covered yet; then each cover, the
  // folders between it and what it keeps, and the binds.
  void plan_covers(const ProcessSpec& spec) {
    for (const auto& cover : spec.covers)
      for (const auto& keep : cover.keep)
        mounts.push_back({MountStep::Open, keep.c_str(), mounts.size()});
    const std::size_t slots = mounts.size();
    std::size_t slot = 0;
    for (const auto& cover : spec.covers) {
      mounts.push_back({MountStep::Tmpfs, cover.folder.c_str()});
      for (const auto& keep : cover.keep) {
        std::filesystem::path at = cover.folder;
        const auto parts = std::filesystem::path(keep).lexically_relative(cover.folder);
        std::error_code ec;
        // A kept file is bound onto an empty file of its own name.
        const bool file = !std::filesystem::is_directory(keep, ec);
        for (auto part = parts.begin(); part != parts.end(); ++part) {
          const auto kind =
              file && std::next(part) == parts.end() ? MountStep::File : MountStep::Dir;
          mounts.push_back({kind, between.emplace_back((at /= *part).string()).c_str()});
        }
        mounts.push_back({MountStep::Bind, keep.c_str(), slot++});
      }
    }
    kept.assign(slots, -1);
  }
};

// Starts the child and closes its ends here; -1 (the reason in `error`) when it could not be
// started or failed before its program ran.
pid_t start_child(const ProcessSpec& spec, Pipes& pipes, const sigset_t& mask, std::string& error) {
  ChildSide child(spec, pipes, mask);
  // Started sharing our memory until it execs: after a fork every page the speech decoder
  // writes would fault again on its next decode.
  const pid_t pid = tolm::process::spawn_sharing_memory(
      [](void* p) -> int { child_main(*static_cast<const ChildPlan*>(p)); }, &child.plan);
  if (pid < 0) {
    error = os_text(errno);
    return -1;
  }
  pipes.in_r.reset();
  pipes.out_w.reset();
  pipes.err_w.reset();
  pipes.rep_w.reset();
  pipes.gate_child.reset();
  pipes.child_ends.clear();
  int child_errno = 0;
  ssize_t n;
  do n = ::read(pipes.rep_r.fd, &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    reap(pid);
    error = os_text(child_errno);
    return -1;
  }
  return pid;
}

// One output, kept in pieces as it comes. A string grown as it comes copies all of it at each
// doubling and, past the cap, asks for twice the cap: for a flood that is most of its cost, and
// a first touch of memory is slow on a busy machine.
class Captured {
 public:
  static constexpr std::size_t kPiece = std::size_t(1) << 20;

  void add(const char* data, std::size_t n) {
    size_ += n;
    while (n > 0) {
      if (pieces_.empty() || pieces_.back().size() == kPiece) {
        pieces_.emplace_back();
        pieces_.back().reserve(kPiece);
      }
      std::string& last = pieces_.back();
      const std::size_t part = std::min(n, kPiece - last.size());
      last.append(data, part);
      data += part;
      n -= part;
    }
  }
  std::size_t size() const { return size_; }
  std::string whole() && {
    std::string all;
    all.reserve(size_);
    for (std::string& piece : pieces_) {
      all += piece;
      std::string().swap(piece);
    }
    return all;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

struct Served {
  bool exited = false, overflow = false, wait_failed = false;
  Captured out, err;
};

// Feeds the input and drains both outputs until the program has exited and its outputs ended,
// the deadline passes (counted again once the input is delivered) or the output cap would be
// passed; what would pass it is not kept.
Served serve(const ProcessSpec& spec, pid_t pid, Pipes& p, Clock::time_point deadline) {
  Served s;
  Fd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (p.in_w) ::fcntl(p.in_w.fd, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  const std::string empty;
  const std::string& input = spec.input ? *spec.input : empty;
  if (p.in_w && input.empty()) p.in_w.reset();
  while (true) {
    if (!s.exited) {
      siginfo_t info{};
      const int rc = ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc != 0 && errno != EINTR) {
        s.wait_failed = true;
        break;
      }
      if (rc == 0 && info.si_pid == pid) {
        s.exited = true;
        // Leftovers of the run go with it; the unreaped leader keeps the group id ours.
        ::kill(-pid, SIGKILL);
        p.in_w.reset();
      }
    }
    if (s.exited && !p.out_r && !p.err_r) break;
    const auto now = Clock::now();
    if (now >= deadline || s.overflow) break;

    std::array<pollfd, 4> fds{};
    std::size_t n = 0;
    auto add = [&](Fd& f, short events) {
      if (f) fds[n++] = pollfd{f.fd, events, 0};
    };
    add(p.in_w, POLLOUT);
    add(p.out_r, POLLIN);
    add(p.err_r, POLLIN);
    if (!s.exited) add(pidfd, POLLIN);
    auto wait = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    if (!pidfd && !s.exited) wait = std::min(wait, kPoll);
    if (::poll(fds.data(), n, int(wait.count())) < 0 && errno != EINTR) break;

    for (std::size_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      if (p.in_w && fd == p.in_w.fd) {
        ssize_t w = ::write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += std::size_t(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          // Delivered (or refused by a program that left): the run's own time starts now.
          p.in_w.reset();
          deadline = Clock::now() + spec.time_limit;
        }
      } else if ((p.out_r && fd == p.out_r.fd) || (p.err_r && fd == p.err_r.fd)) {
        Fd& src = p.out_r && fd == p.out_r.fd ? p.out_r : p.err_r;
        Captured& dst = &src == &p.out_r ? s.out : s.err;
        char buf[65536];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          if (s.out.size() + s.err.size() + std::size_t(r) > spec.output_cap)
            s.overflow = true;
          else
            dst.add(buf, std::size_t(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          src.reset();
        }
      }
    }
  }
  return s;
}

// A sandbox's inner processes sit in a session and PID namespace of their own: they die with
// the leader, but only a moment later. Each holds the output pipes until it is gone, so the run
// is over when both read ends see their end.
void wait_for_leftovers(Pipes& p) {
  const auto gone_by = Clock::now() + kGone;
  while ((p.out_r || p.err_r) && Clock::now() < gone_by) {
    std::array<pollfd, 2> fds{};
    std::array<Fd*, 2> owners{};
    std::size_t n = 0;
    for (Fd* f : {&p.out_r, &p.err_r})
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
  Pipes pipes;
  if (auto failed = open_pipes(spec, pipes)) {
    result.error = std::move(*failed);
    return result;
  }
  if (spec.argv.empty()) {
    result.error = os_text(ENOENT);
    return result;
  }
  const pid_t pid = start_child(spec, pipes, sigpipe.old(), result.error);
  if (pid < 0) return result;
  // Up before anything waits on the run: bubblewrap's own first fork already asks.
  std::optional<ForkGateServer> gate;
  if (spec.fork_gate) gate.emplace(pipes.gate_ours.fd, pid, spec.fork_gate->check);

  auto deadline = Clock::now() + spec.time_limit;
  if (spec.started) {
    std::vector<int> our_fds;
    for (const Fd& f : pipes.our_ends) our_fds.push_back(f.fd);
    if (auto refused = spec.started(pid, our_fds, deadline)) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      result.error = std::move(*refused);
      return result;
    }
  }
  pipes.our_ends.clear();

  Served served = serve(spec, pid, pipes, deadline);
  if (!served.exited) ::kill(-pid, SIGKILL);
  int status = 0;
  const pid_t w = reap(pid, &status);
  wait_for_leftovers(pipes);
  result.err = std::move(served.err).whole();
  if (served.wait_failed || w < 0) {
    result.end = ProcessResult::End::WaitFailed;
    result.error = os_text(w < 0 ? errno : ECHILD);
    return result;
  }
  if (served.overflow || !served.exited) {
    result.end =
        served.overflow ? ProcessResult::End::OutputOverflow : ProcessResult::End::TimedOut;
    return result;
  }
  result.out = std::move(served.out).whole();
  result.end = ProcessResult::End::Exited;
  result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace tolm::process

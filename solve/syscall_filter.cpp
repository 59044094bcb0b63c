#include "solve/syscall_filter.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolm::solve {

namespace {

// Allowed whatever their arguments. Names this architecture lacks (open, fork, ... on arm64)
// are left out; a name the filter library does not know at all is a mistake in this list.
// clang-format off
constexpr std::string_view kAllowed[] = {
    // files and folders
    "read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "preadv2",
    "pwritev2", "lseek", "open", "openat", "openat2", "creat", "close", "close_range", "dup",
    "dup2", "dup3", "stat", "fstat", "lstat", "newfstatat", "statx", "statfs", "fstatfs",
    "access", "faccessat", "faccessat2", "readlink", "readlinkat", "getdents", "getdents64",
    "getcwd", "chdir", "fchdir", "mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "rename",
    "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat", "chmod", "fchmod",
    "fchmodat", "chown", "fchown", "lchown", "fchownat", "umask", "truncate", "ftruncate",
    "fallocate", "fsync", "fdatasync", "sync", "syncfs", "sync_file_range", "fadvise64",
    "readahead", "utime", "utimes", "utimensat", "futimesat", "getxattr", "lgetxattr",
    "fgetxattr", "listxattr", "llistxattr", "flistxattr", "flock", "ioctl", "sendfile",
    "copy_file_range", "splice",
    // waiting on descriptors
    "select", "pselect6", "poll", "ppoll", "epoll_create", "epoll_create1", "epoll_ctl",
    "epoll_wait", "epoll_pwait", "epoll_pwait2", "eventfd", "eventfd2", "signalfd", "signalfd4",
    "timerfd_create", "timerfd_settime", "timerfd_gettime",
    // pipes and local sockets (socket, socketpair and setsockopt: below)
    "pipe", "pipe2", "bind", "listen", "accept", "accept4", "connect", "getsockname",
    "getpeername", "sendto", "recvfrom", "sendmsg", "recvmsg", "sendmmsg", "recvmmsg", "shutdown",
    "getsockopt",
    // memory
    "brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "msync", "mincore", "membarrier",
    // processes and threads (clone and unshare: below)
    "fork", "vfork", "execve", "execveat", "exit", "exit_group", "wait4", "waitid", "kill",
    "tkill", "tgkill", "getpid", "getppid", "gettid", "getpgid", "getpgrp", "setpgid", "getsid",
    "setsid", "set_tid_address", "set_robust_list", "get_robust_list", "futex", "futex_waitv",
    "rseq", "sched_yield", "sched_getaffinity", "sched_setaffinity", "sched_getparam",
    "sched_getscheduler", "sched_get_priority_max", "sched_get_priority_min",
    "sched_rr_get_interval", "sched_getattr", "getpriority", "setpriority", "getcpu", "prctl",
    "arch_prctl", "personality", "seccomp", "pidfd_open", "pidfd_send_signal",
    // users and limits (the switch to the run's own user inside the sandbox among them)
    "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups", "setuid",
    "setgid", "setreuid", "setregid", "setresuid", "setresgid", "setfsuid", "setfsgid",
    "setgroups", "capget", "capset", "getrlimit", "setrlimit", "prlimit64", "getrusage", "times",
    "uname", "sysinfo",
    // time
    "nanosleep", "clock_nanosleep", "clock_gettime", "clock_getres", "gettimeofday", "time",
    "getitimer", "setitimer", "alarm", "pause",
    // signals
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigpending", "rt_sigtimedwait",
    "rt_sigsuspend", "sigaltstack", "restart_syscall",
    "getrandom",
};
// clang-format on

// fcntl commands beyond these hold kernel memory (byte-range locks, leases, folder
// notifications) or grow a pipe (F_SETPIPE_SZ, refused with EPERM below).
constexpr int kFcntlAllowed[] = {F_DUPFD,  F_DUPFD_CLOEXEC, F_GETFD,     F_SETFD,
                                 F_GETFL,  F_SETFL,         F_GETLK,     F_GETOWN,
                                 F_SETOWN, F_GETOWN_EX,     F_SETOWN_EX, F_GETSIG,
                                 F_SETSIG, F_GETPIPE_SZ,    F_GET_SEALS, F_OFD_GETLK};

// Socket options of the only sockets a run can make, local ones; the buffer sizes stay as they
// are (refused with EPERM below).
constexpr int kSocketOptions[] = {
    SO_REUSEADDR,    SO_KEEPALIVE,    SO_LINGER,        SO_PASSCRED,     SO_RCVLOWAT,
    SO_SNDLOWAT,     SO_PASSSEC,      SO_PEEK_OFF,      SO_RCVTIMEO_OLD, SO_SNDTIMEO_OLD,
    SO_RCVTIMEO_NEW, SO_SNDTIMEO_NEW, SO_TIMESTAMP_OLD, SO_TIMESTAMP_NEW};

struct Context {
  scmp_filter_ctx ctx;
  explicit Context(std::uint32_t otherwise) : ctx(::seccomp_init(otherwise)) {
    if (!ctx) throw std::runtime_error("system call filter: cannot start one");
  }
  ~Context() { ::seccomp_release(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

void check(int rc, std::string_view what) {
  if (rc < 0)
    throw std::runtime_error("system call filter: " + std::string(what) + ": " +
                             std::strerror(-rc));
}

// The call's number here, or nothing when this architecture lacks it.
std::optional<int> number(std::string_view name) {
  const int nr = ::seccomp_syscall_resolve_name(std::string(name).c_str());
  if (nr == __NR_SCMP_ERROR)
    throw std::runtime_error("system call filter: unknown call " + std::string(name));
  if (nr < 0) return std::nullopt;
  return nr;
}

scmp_arg_cmp arg(unsigned n, scmp_compare op, std::uint64_t a, std::uint64_t b = 0) {
  return scmp_arg_cmp{n, op, a, b};
}

// The rules below compare whole 64-bit arguments. An int argument that a program passes with
// stray upper bits (the kernel reads only the low half) then matches no allowing rule and is
// refused, so a comparison can never be slipped past that way.
void rule(Context& c, std::uint32_t action, std::string_view name,
          std::initializer_list<scmp_arg_cmp> args = {}) {
  const auto nr = number(name);
  if (!nr) return;
  check(::seccomp_rule_add_array(c.ctx, action, *nr, unsigned(args.size()), args.begin()), name);
}

std::vector<sock_filter> exported(Context& c) {
  // The library writes the program to a descriptor; a memory file of our own takes it.
  const int fd = ::memfd_create("syscall-filter", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("system call filter: ") + std::strerror(errno));
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  check(::seccomp_export_bpf(c.ctx, fd), "export");
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0 || size % off_t(sizeof(sock_filter)) != 0)
    throw std::runtime_error("system call filter: export: unexpected size");
  std::vector<sock_filter> program(std::size_t(size) / sizeof(sock_filter));
  if (::pread(fd, program.data(), std::size_t(size), 0) != ssize_t(size))
    throw std::runtime_error(std::string("system call filter: ") + std::strerror(errno));
  return program;
}

std::vector<sock_filter> build() {
  Context c(SCMP_ACT_ERRNO(ENOSYS));
  check(::seccomp_attr_set(c.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), "architecture");
  // A tree of the numbers rather than a list: some hundred calls cost a few comparisons each.
  check(::seccomp_attr_set(c.ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2), "optimisation");
  for (std::string_view name : kAllowed) rule(c, SCMP_ACT_ALLOW, name);

  // No user namespace of its own; every other namespace needs privileges the run lacks.
  // (clone3 keeps its flags in memory the filter cannot read: it is left out, and the C
  // library falls back to clone.)
  for (std::string_view name : {"clone", "unshare"}) {
    rule(c, SCMP_ACT_ALLOW, name, {arg(0, SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, 0)});
    rule(c, SCMP_ACT_ERRNO(EPERM), name,
         {arg(0, SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)});
  }
  for (int cmd : kFcntlAllowed)
    rule(c, SCMP_ACT_ALLOW, "fcntl", {arg(1, SCMP_CMP_EQ, std::uint64_t(cmd))});
  rule(c, SCMP_ACT_ERRNO(EPERM), "fcntl", {arg(1, SCMP_CMP_EQ, F_SETPIPE_SZ)});
  // Only local sockets.
  rule(c, SCMP_ACT_ALLOW, "socket", {arg(0, SCMP_CMP_EQ, AF_UNIX)});
  rule(c, SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", {arg(0, SCMP_CMP_NE, AF_UNIX)});
  rule(c, SCMP_ACT_ALLOW, "socketpair", {arg(0, SCMP_CMP_EQ, AF_UNIX)});
  for (int option : kSocketOptions)
    rule(c, SCMP_ACT_ALLOW, "setsockopt",
         {arg(1, SCMP_CMP_EQ, SOL_SOCKET), arg(2, SCMP_CMP_EQ, std::uint64_t(option))});
  for (int option : {SO_SNDBUF, SO_RCVBUF, SO_SNDBUFFORCE, SO_RCVBUFFORCE})
    rule(c, SCMP_ACT_ERRNO(EPERM), "setsockopt",
         {arg(1, SCMP_CMP_EQ, SOL_SOCKET), arg(2, SCMP_CMP_EQ, std::uint64_t(option))});
  return exported(c);
}

std::vector<sock_filter> build_fork_gate() {
  Context c(SCMP_ACT_ALLOW);
  check(::seccomp_attr_set(c.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), "architecture");
  rule(c, SCMP_ACT_NOTIFY, "fork");
  rule(c, SCMP_ACT_NOTIFY, "vfork");
  rule(c, SCMP_ACT_NOTIFY, "clone", {arg(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)});
  return exported(c);
}

}  // namespace

std::vector<sock_filter> run_syscall_filter() {
  // Built once: the library takes milliseconds over it, and it never changes.
  static const std::vector<sock_filter> program = build();
  return program;
}

std::vector<sock_filter> fork_gate_filter() {
  static const std::vector<sock_filter> program = build_fork_gate();
  return program;
}

}  // namespace tolm::solve

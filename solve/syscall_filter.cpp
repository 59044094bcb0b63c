#include "solve/syscall_filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tolm::solve {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no system call filter for this architecture"
#endif

constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchAt = offsetof(seccomp_data, arch);
// The low half of an argument: the flags, domains and option names tested here are ints.
constexpr std::uint32_t arg(int n) {
  return offsetof(seccomp_data, args) + 8 * n;
}

class Program {
 public:
  void load(std::uint32_t at) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at)); }
  void ret(std::uint32_t action) { add(BPF_STMT(BPF_RET | BPF_K, action)); }
  void refuse(int err) { ret(SECCOMP_RET_ERRNO | (std::uint32_t(err) & SECCOMP_RET_DATA)); }
  void allow() { ret(SECCOMP_RET_ALLOW); }
  void jump(std::uint16_t op, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    add(BPF_JUMP(BPF_JMP | op | BPF_K, k, jt, jf));
  }
  // The call `nr` refused with `err`; the number stays loaded for the next test.
  void refuse_call(long nr, int err) {
    jump(BPF_JEQ, std::uint32_t(nr), 0, 1);
    refuse(err);
  }
  // The call `nr` refused when its argument `n` has one of `bits` set, allowed otherwise.
  void refuse_flags(long nr, int n, std::uint32_t bits, int err) {
    jump(BPF_JEQ, std::uint32_t(nr), 0, 4);
    load(arg(n));
    jump(BPF_JSET, bits, 0, 1);
    refuse(err);
    allow();
  }
  std::vector<sock_filter> take() { return std::move(code_); }

 private:
  void add(sock_filter f) { code_.push_back(f); }
  std::vector<sock_filter> code_;
};

}  // namespace

std::vector<sock_filter> run_syscall_filter() {
  Program p;
  p.load(kArchAt);
  p.jump(BPF_JEQ, kArch, 1, 0);
  p.ret(SECCOMP_RET_KILL_PROCESS);
  p.load(kNr);
#if defined(__x86_64__)
  // The x32 numbering of the same calls.
  p.jump(BPF_JGE, 0x40000000u, 0, 1);
  p.refuse(ENOSYS);
#endif
  for (long nr : {long(SYS_memfd_create), long(SYS_memfd_secret), long(SYS_shmget),
                  long(SYS_msgget), long(SYS_io_uring_setup), long(SYS_bpf)})
    p.refuse_call(nr, ENOSYS);
  // Its flags sit in memory the filter cannot read; the C library falls back to clone.
  p.refuse_call(SYS_clone3, ENOSYS);
  p.refuse_flags(SYS_clone, 0, CLONE_NEWUSER, EPERM);
  p.refuse_flags(SYS_unshare, 0, CLONE_NEWUSER, EPERM);

  // fcntl(fd, F_SETPIPE_SZ, ...): pipes keep their default size.
  p.jump(BPF_JEQ, SYS_fcntl, 0, 4);
  p.load(arg(1));
  p.jump(BPF_JEQ, F_SETPIPE_SZ, 0, 1);
  p.refuse(EPERM);
  p.load(kNr);
  // socket(domain, ...): only local sockets.
  p.jump(BPF_JEQ, SYS_socket, 0, 4);
  p.load(arg(0));
  p.jump(BPF_JEQ, AF_UNIX, 1, 0);
  p.refuse(EAFNOSUPPORT);
  p.allow();
  // setsockopt(fd, SOL_SOCKET, SO_SNDBUF or SO_RCVBUF, ...): the default buffers only. Its
  // last instruction allows every other call.
  p.jump(BPF_JEQ, SYS_setsockopt, 0, 6);
  p.load(arg(1));
  p.jump(BPF_JEQ, SOL_SOCKET, 0, 4);
  p.load(arg(2));
  p.jump(BPF_JEQ, SO_SNDBUF, 1, 0);
  p.jump(BPF_JEQ, SO_RCVBUF, 0, 1);
  p.refuse(EPERM);
  p.allow();
  return p.take();
}

}  // namespace tolm::solve

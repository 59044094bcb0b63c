#include "base/fork_gate.h"

#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tolm::process {

bool install_fork_gate(const sock_fprog* filter, int to) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const int listener = int(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, filter));
  if (listener < 0) return false;
  char byte = 'l';
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
  const bool sent = ::sendmsg(to, &msg, MSG_NOSIGNAL) == 1;
  const int err = errno;
  ::close(listener);
  errno = err;
  return sent;
}

namespace {

// What the child sent, if anything: the socket holds it once the child has gone on to its
// program.
int receive_listener(int from) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(from, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

}  // namespace

ForkGateServer::ForkGateServer(int from, pid_t run, const ForkCheck& check)
    : listener_(receive_listener(from)) {
  if (listener_ < 0) return;
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    // Closed, the listener fails every waiting fork (ENOSYS): never a process let through.
    ::close(listener_);
    listener_ = -1;
    return;
  }
  thread_ = std::thread([this, run, &check] { serve(run, check); });
}

ForkGateServer::~ForkGateServer() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  if (listener_ >= 0) ::close(listener_);
}

void ForkGateServer::serve(pid_t run, const ForkCheck& check) {
  // The kernel's records may be larger than this header's; they are read and written whole.
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  std::vector<char> request(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> answer(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // No process of the run is left to ask.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    std::fill(request.begin(), request.end(), 0);
    auto* asked = reinterpret_cast<seccomp_notif*>(request.data());
    // ENOENT: the asking thread was killed meanwhile.
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, asked) != 0) continue;
    const bool allowed = check(run, pid_t(asked->pid));
    std::fill(answer.begin(), answer.end(), 0);
    auto* said = reinterpret_cast<seccomp_notif_resp*>(answer.data());
    said->id = asked->id;
    if (allowed) {
      said->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      said->error = -EAGAIN;
    }
    // A thread gone meanwhile is no answer's business.
    (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, said);
  }
}

}  // namespace tolm::process

#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <functional>
#include <thread>

// A gate every new process of a run passes: a seccomp filter sends the calls that start a
// process (not a thread) to user space, and a thread of ours answers each one. What a process
// limit of the kernel cannot do: it counts threads too, and counts per user.
namespace tolm::process {

// Asked one call at a time with the run's first process and the forking thread (their ids
// here): true lets the call go on, false fails it with EAGAIN.
using ForkCheck = std::function<bool(pid_t run, pid_t thread)>;

// In the child before its program starts (async-signal-safe): installs `filter` with
// no-new-privileges and a listener, and sends the listener through the local socket `to`.
// False (errno set) when either fails.
bool install_fork_gate(const sock_fprog* filter, int to);

// Answers the listener that `from` (our end of that socket) received, on a thread of its own
// until it goes. A listener that never came (the child failed before) answers nothing.
class ForkGateServer {
 public:
  ForkGateServer(int from, pid_t run, const ForkCheck& check);
  ~ForkGateServer();
  ForkGateServer(const ForkGateServer&) = delete;
  ForkGateServer& operator=(const ForkGateServer&) = delete;
  bool serving() const { return listener_ >= 0; }

 private:
  void serve(pid_t run, const ForkCheck& check);
  int listener_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace tolm::process

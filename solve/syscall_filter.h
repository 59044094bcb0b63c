#pragma once

#include <linux/filter.h>

#include <vector>

// What a run may ask of the kernel: an allow-list of the system calls that compilers,
// interpreters and ordinary programs use (files, memory, processes, threads, time, signals,
// local pipes and sockets). Every other call is refused with ENOSYS, which programs handle as a
// call this kernel lacks; a call of another architecture ends the process. Among those left out
// are the ones that keep kernel memory outside every process's limit and outside the sandbox's
// sized folders (memory files, System V semaphores, shared memory and message queues, POSIX
// message queues, io_uring and AIO rings, BPF maps, inotify and fanotify queues, POSIX timers,
// byte-range locks, key rings, userfaultfd, perf events). Allowed calls keep argument checks: no
// user namespace of its own (in which it could mount a tmpfs of any size), only local sockets
// (the loopback device of its namespace buffers megabytes per connection), and pipe and socket
// buffers at their default sizes.
namespace tolm::solve {

// A seccomp program for the machine's own architecture, to install with no-new-privileges.
// Throws std::runtime_error when the filter library cannot build it (out of memory).
std::vector<sock_filter> run_syscall_filter();

// Sends every call that starts a process (fork, vfork, a clone without CLONE_THREAD) to a
// listener (process::ProcessSpec::ForkGate) and allows every other: threads are not asked.
// clone3 is left to the allow-list above, which refuses it. Throws as above.
std::vector<sock_filter> fork_gate_filter();

}  // namespace tolm::solve

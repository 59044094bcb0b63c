#pragma once

#include <linux/filter.h>

#include <vector>

// The system calls a run may not make: the ones that keep memory outside every process's limit
// and outside the sandbox's sized folders (memory files, System V shared memory and message
// queues, io_uring rings, BPF maps), a user namespace of its own (in which it could mount a
// tmpfs of any size), network sockets (the loopback device of its namespace buffers megabytes
// per connection) and larger socket and pipe buffers. Each is refused with an error the program
// can handle; a system call of another architecture ends the process.
namespace tolm::solve {

// A seccomp program for the machine's own architecture, to install with no-new-privileges.
std::vector<sock_filter> run_syscall_filter();

}  // namespace tolm::solve

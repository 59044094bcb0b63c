#pragma once

// Whether bubblewrap can start here with fresh PID, network and IPC namespaces. Without
// unprivileged user namespaces (often the case as root in a container) it cannot, and callers
// run without it. Probed once per process.
namespace tolm::sandbox {

bool sandbox_usable();

}  // namespace tolm::sandbox

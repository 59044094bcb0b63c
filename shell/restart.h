#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// What a restart needs besides GTK: the path to execute and the web engine's processes to wait for.
namespace tolm::shell::restart {

// The running executable's installed path, read once at start: after an update renames a new
// binary into place, /proc/self/exe names the old, deleted file, so a restart must execute this.
// "/proc/self/exe" when the link cannot be read.
std::filesystem::path installed_path();

// Whether a process with this command line is one of the web engine's own (a web, network or GPU
// process, started directly or inside its sandbox).
bool is_engine_process(const std::vector<std::string>& argv);

// The parent of process `pid` from /proc; -1 when it cannot be read.
pid_t parent_of(pid_t pid);

// The direct children of `parent` that belong to the web engine.
std::vector<pid_t> engine_children(pid_t parent);

// Whether the child `pid` has ended (exited, reaped or not), without reaping it: GLib reaps the
// engine's processes itself.
bool child_ended(pid_t pid);

}  // namespace tolm::shell::restart

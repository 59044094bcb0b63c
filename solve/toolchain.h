#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Finding the interpreter or compiler the user has installed.
namespace tolm::solve {

// The first name found on PATH that answers "--version" (whatever its exit status) within 10 s.
// A name found is kept for the same PATH and names until the program restarts.
std::optional<std::string> first_runnable_tool(std::span<const std::string_view> names);

// A tool as the sandbox runs it: its real program and the folders it needs.
struct Toolchain {
  std::string program;
  std::vector<std::filesystem::path> folders;
};

// The interpreter is asked for its executable, prefixes and standard library (the answer kept,
// as above, for the same PATH): a PATH entry may be a version manager's shim under the home
// folder, which the sandbox hides, or a link from a folder that never comes into the sandbox
// whole (~/.local/bin), which then runs by its real file.
Toolchain resolve_python(const std::string& name);
Toolchain resolve_compiler(const std::string& name);

}  // namespace tolm::solve

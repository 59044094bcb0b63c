#pragma once

#include <string_view>

#include "shell/invoke.h"

// Bodies of the plug-in commands the page uses. The access check has already passed.
namespace tolm::shell {

class GtkApp;

inline constexpr std::string_view kNotSupported = "not supported on this platform";

// Takes the call and answers it when the shell has a body for it; false otherwise.
bool run_plugin(GtkApp& app, InvokeCall& call);

}  // namespace tolm::shell

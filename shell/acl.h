#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

// Access control for plug-in commands ("plugin:<service>|<command>"). The allowed table is
// compiled in and fixed; the program's own commands never pass through here.
namespace tolm::shell::acl {

// The full names of the allowed plug-in commands, by service, each service's commands sorted.
std::span<const std::string_view> allowed_commands();

// The window labels the grant names.
std::span<const std::string_view> granted_windows();

// Whether `command` (full name, "plugin:" included) may run for a page in window `label`;
// `own_origin` is false for any page not served from the app's own origin. A refusal carries
// "Command {command} not allowed by ACL".
Result<> check(std::string_view command, std::string_view label, bool own_origin);

bool is_plugin_command(std::string_view command);

// "plugin:window|set_size" -> {"window", "set_size"}; nothing when the name has no "|".
struct PluginName {
  std::string_view service;
  std::string_view command;
};
std::optional<PluginName> split(std::string_view full);

}  // namespace tolm::shell::acl

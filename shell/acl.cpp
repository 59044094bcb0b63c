/*
 * Decides whether a page may call a plug-in command. `check` requires three things: the full name
 * must be in the compiled-in `kAllowed` table, the window label must be one of `kWindows`, and the
 * page must come from the app's own origin. If any one fails it refuses with a message naming the
 * command. The two tables are also exposed read-only, and `split` breaks a full name into service
 * and command.
 */
#include "shell/acl.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tolm::shell::acl {

namespace {

// Full names are matched exactly by `check`, so any command not listed here is refused. A new
// entry needs its "plugin:<service>|" prefix.
constexpr std::array<std::string_view, 105> kAllowed = {
    // app (8)
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    // dialog (3)
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    // event (4)
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // path (8)
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // process (1): restart only, never exit
    "plugin:process|restart",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // updater (4)
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    // webview (4)
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (33)
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_opacity",
    "plugin:window|set_position",
    "plugin:window|set_size",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// Labels are compared exactly. A window opened under any other label may run no plug-in command at
// all.
constexpr std::array<std::string_view, 3> kWindows = {"main", "overlay", "region"};

}  // namespace

// The spans view namespace-scope static arrays, so they stay valid for the whole program.
std::span<const std::string_view> allowed_commands() {
  return kAllowed;
}
std::span<const std::string_view> granted_windows() {
  return kWindows;
}

bool is_plugin_command(std::string_view command) {
  return command.starts_with("plugin:");
}

std::optional<PluginName> split(std::string_view full) {
  if (!is_plugin_command(full)) return std::nullopt;
  // 7 is the length of "plugin:". For example, "plugin:window|set_size" leaves "window|set_size",
  // and the first '|', at 6, gives service "window" and command "set_size". A second '|' stays in
  // the command part, and "plugin:|x" yields an empty service.
  auto rest = full.substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginName{rest.substr(0, bar), rest.substr(bar + 1)};
}

Result<> check(std::string_view command, std::string_view label, bool own_origin) {
  // Both lookups always run, and success needs all three conditions. A listed command from a
  // window outside `kWindows`, or from a foreign origin, is refused just the same.
  bool listed = std::find(kAllowed.begin(), kAllowed.end(), command) != kAllowed.end();
  bool window_granted = std::find(kWindows.begin(), kWindows.end(), label) != kWindows.end();
  if (listed && window_granted && own_origin) return {};
  // The refusal text is the same for all three causes, so a caller cannot tell from it which
  // condition failed.
  return fail(fmt::format("Command {} not allowed by ACL", command));
}

}  // namespace tolm::shell::acl

#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "base/json.h"
#include "shell/app.h"

// What sway shows of an XWayland window. The X server under sway knows nothing of workspaces or
// of Wayland-native windows: a window on a hidden workspace stays mapped there, and a Wayland
// window above it is no X window at all. Only sway's own tree says what is on the screen.
namespace tolm::shell {

// The parts of the screen that the X11 window `xid` shows, as a sway layout tree (the reply to
// GET_TREE) has it: its container's rectangle (title bar and border included) less the windows
// sway draws above it on its workspace; none when sway does not show it (another workspace, a
// tab behind another, under a full-screen window, not in the tree).
std::vector<Window::Part> sway_parts_in_tree(const json::Json& tree, unsigned long xid);

// The same from the running sway (its IPC socket in SWAYSOCK); nothing when no sway answers
// within `limit`.
std::optional<std::vector<Window::Part>> sway_shown_parts(
    unsigned long xid, std::chrono::milliseconds limit = std::chrono::milliseconds(500));

}  // namespace tolm::shell

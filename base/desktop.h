#pragma once

#include <string>
#include <string_view>

// What kind of desktop session the program runs in.
namespace tolm::desktop {

// Whether the desktop is a Wayland session (WAYLAND_DISPLAY set or XDG_SESSION_TYPE "wayland"),
// also when this program itself talks to XWayland: the X server there sees only X11 windows and
// only the keys typed into them. `getenv` is the environment to read.
bool wayland_session(const char* (*getenv)(const char*));
// The same from the process's environment.
bool wayland_session();

// The desktops whose compositor keeps sending clicks to an XWayland window that gave up its input
// area (an empty input shape): GNOME and sway. The desktop is the Wayland session's, named in
// XDG_CURRENT_DESKTOP (a colon list); in an X11 session the X server itself lets them pass.
bool click_through_refused(const char* (*getenv)(const char*));
bool click_through_refused();

// Desktop portal requests and sessions: a token of ours for one, unique in this process, and the
// object the portal makes for it, named after the caller's unique bus name (":1.42") with its
// colon dropped and dots as underscores. `kind` is "request" or "session".
std::string portal_token();
std::string portal_object_path(std::string_view unique_name, std::string_view kind,
                               std::string_view token);

}  // namespace tolm::desktop

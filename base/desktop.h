#pragma once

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

}  // namespace tolm::desktop

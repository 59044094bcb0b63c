#pragma once

// What kind of desktop session the program runs in.
namespace tolm::desktop {

// Whether the desktop is a Wayland session (WAYLAND_DISPLAY set or XDG_SESSION_TYPE "wayland"),
// also when this program itself talks to XWayland: the X server there sees only X11 windows and
// only the keys typed into them. `getenv` is the environment to read.
bool wayland_session(const char* (*getenv)(const char*));
// The same from the process's environment.
bool wayland_session();

}  // namespace tolm::desktop

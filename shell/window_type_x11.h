#pragma once

#include <X11/Xlib.h>

#include <vector>

// What a window tells the window manager about its kind, and what the window manager lets it do.
namespace tolm::shell::x11 {

// The window's _NET_WM_WINDOW_TYPE as it stands (most preferred first); empty when unset.
std::vector<Atom> window_types(Display* dpy, ::Window xid);

// Writes `types` with, when `over_full_screen`, KDE's critical-notification type in front.
// KWin stacks the active full-screen window over every keep-above window; of the kinds it keeps
// higher still, a critical notification stays where the program puts it (an on-screen display is
// moved to the bottom of the screen). Window managers that do not know the KDE type take the next
// one on the list.
void write_window_types(Display* dpy, ::Window xid, const std::vector<Atom>& types,
                        bool over_full_screen);

// Whether the window manager moves the window when asked to (_NET_WM_MOVERESIZE): false when it
// lists the window's allowed actions without a move, as KWin does for a critical notification.
bool wm_moves(Display* dpy, ::Window xid);

}  // namespace tolm::shell::x11

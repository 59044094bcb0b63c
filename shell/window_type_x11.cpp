/*
 * Reads and writes window properties through Xlib for the window-manager hints the shell uses. A
 * shared helper fetches an ATOM-list property into a vector, and both the window-type reader and
 * the allowed-actions check go through it. The type writer rebuilds `_NET_WM_WINDOW_TYPE` with the
 * critical-notification atom first when asked, then replaces or deletes the property and flushes.
 */
#include "shell/window_type_x11.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <optional>

namespace tolm::shell::x11 {

namespace {

// The atoms of an ATOM-list property; nothing when it is unset or of another type.
std::optional<std::vector<Atom>> atom_list(Display* dpy, ::Window xid, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads from offset 0 at most 1024 items (the length counts 4-byte units) and leaves the
  // property in place; `after` is not looked at, so a longer list comes back cut short.
  const int status = XGetWindowProperty(dpy, xid, XInternAtom(dpy, name, False), 0, 1024, False,
                                        XA_ATOM, &type, &format, &count, &after, &data);
  std::optional<std::vector<Atom>> out;
  if (status == Success && type == XA_ATOM && format == 32) {
    // Xlib hands format-32 items back as an array of longs, which matches Atom's size, so the
    // buffer reads directly as atoms.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    out.emplace(atoms, atoms + count);
  }
  // Freed whenever Xlib returned a buffer, including when the type or format did not match.
  if (data) XFree(data);
  return out;
}

}  // namespace

std::vector<Atom> window_types(Display* dpy, ::Window xid) {
  return atom_list(dpy, xid, "_NET_WM_WINDOW_TYPE").value_or(std::vector<Atom>{});
}

void write_window_types(Display* dpy, ::Window xid, const std::vector<Atom>& types,
                        bool over_full_screen) {
  const Atom critical = XInternAtom(dpy, "_KDE_NET_WM_WINDOW_TYPE_CRITICAL_NOTIFICATION", False);
  std::vector<Atom> list;
  // The critical atom is dropped from `types` below, so it is never listed twice and is removed
  // when `over_full_screen` is false: {critical, normal} with false gives {normal}.
  if (over_full_screen) list.push_back(critical);
  for (Atom a : types)
    if (a != critical) list.push_back(a);
  // An empty list deletes the property rather than writing a zero-length one.
  if (list.empty()) {
    XDeleteProperty(dpy, xid, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False));
  } else {
    XChangeProperty(dpy, xid, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                    static_cast<int>(list.size()));
  }
  // Pushes the request to the server now instead of waiting for the next event-loop read.
  XFlush(dpy);
}

bool wm_moves(Display* dpy, ::Window xid) {
  const auto allowed = atom_list(dpy, xid, "_NET_WM_ALLOWED_ACTIONS");
  // A window manager that lists no allowed actions (i3, openbox's older releases) still moves.
  if (!allowed) return true;
  return std::ranges::find(*allowed, XInternAtom(dpy, "_NET_WM_ACTION_MOVE", False)) !=
         allowed->end();
}

}  // namespace tolm::shell::x11

/*
 * Keeps one display connection that acts as an ordinary X client for desktop tests. It opens
 * windows, injects keys through XTEST, probes key grabs, sends EWMH requests to the window manager
 * and reads root properties. Events are not handled as they arrive: drain() empties the queue on
 * demand and folds button presses, unmaps and _NET_ACTIVE_WINDOW messages into counters and a
 * list, so each getter calls it first. The hidden clock window lets server_time() read a server
 * timestamp by changing a property on it. Every method but the destructor uses display_ unchecked,
 * so connected() must be true before any is called.
 */
#include "tests/e2e/x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tolm::test::desktop {

XClient::XClient() {
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  Window root = DefaultRootWindow(display_);
  // Focus requests go to the root window for the window manager; listening to its children's
  // structure is what lets them reach this client too.
  XSelectInput(display_, root, SubstructureNotifyMask);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  // The clock window is InputOnly, one pixel, off screen and never mapped; only its properties are
  // used, and its PropertyChangeMask lets server_time() see its own changes.
  clock_ = XCreateWindow(display_, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attrs);
  XSync(display_, False);
}

XClient::~XClient() {
  if (display_) XCloseDisplay(display_);
}

unsigned long XClient::atom(const char* name) {
  return XInternAtom(display_, name, False);
}

unsigned long XClient::server_time() {
  Atom prop = atom("TOLM_TEST_CLOCK");
  unsigned char none = 0;
  // Appending zero bytes leaves the value as it was, but the server still sends a PropertyNotify
  // stamped with its own time.
  XChangeProperty(display_, clock_, prop, XA_STRING, 8, PropModeAppend, &none, 0);
  while (true) {
    XEvent e;
    // Blocks until an event for the clock window arrives and leaves other events queued for
    // drain(); changes to other properties on this window are skipped by the loop.
    XWindowEvent(display_, clock_, PropertyChangeMask, &e);
    if (e.xproperty.atom == prop) return e.xproperty.time;
  }
}

void XClient::ask_window_manager(unsigned long window, const char* type, const long (&data)[5]) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = atom(type);
  e.xclient.format = 32;
  for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
  // SubstructureRedirectMask is how the window manager receives the message;
  // SubstructureNotifyMask also reaches other listeners on the root, this client included.
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

void XClient::request_close(unsigned long window) {
  // From a pager: the user's own request.
  ask_window_manager(window, "_NET_CLOSE_WINDOW", {long(server_time()), 2, 0, 0, 0});
  XFlush(display_);
}

unsigned long XClient::active_window() {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  unsigned long out = 0;
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), 0, 1,
                         False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && count == 1)
    out = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return out;
}

bool XClient::viewable(const std::string& title) {
  // Windows come and go while the tree is walked: errors about them are no failure here.
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const bool found = viewable_below(DefaultRootWindow(display_), title, 0);
  // The round trip brings in errors from the whole walk while the silent handler is still
  // installed, before the previous one is restored.
  XSync(display_, False);
  XSetErrorHandler(previous);
  return found;
}

// Top-level windows sit below the root, or below the window manager's frames one level down.
bool XClient::viewable_below(unsigned long window, const std::string& title, int depth) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display_, children[i], &name) && name) {
      XWindowAttributes attrs{};
      found = title == name && XGetWindowAttributes(display_, children[i], &attrs) &&
              attrs.map_state == IsViewable;
      XFree(name);
    }
    // Only depth 0 recurses: for root → frame → client, the frame is checked at depth 0 and the
    // client at depth 1, nothing deeper.
    if (!found && depth < 1) found = viewable_below(children[i], title, depth + 1);
  }
  if (children) XFree(children);
  return found;
}

void XClient::press(const std::vector<std::string>& keys) {
  std::vector<KeyCode> codes;
  for (const auto& key : keys)
    codes.push_back(XKeysymToKeycode(display_, XStringToKeysym(key.c_str())));
  for (KeyCode code : codes) XTestFakeKeyEvent(display_, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    XTestFakeKeyEvent(display_, *it, False, CurrentTime);
  XFlush(display_);
}

bool XClient::try_grab(const std::vector<std::string>& keys) {
  unsigned mask = 0;
  KeyCode code = 0;
  for (const auto& key : keys) {
    const KeySym sym = XStringToKeysym(key.c_str());
    // Only Control and Shift become modifier bits; any other key sets the keycode, the last one
    // winning, so {"Control_L", "Shift_L", "o"} grabs o with ControlMask|ShiftMask.
    if (sym == XK_Control_L || sym == XK_Control_R)
      mask |= ControlMask;
    else if (sym == XK_Shift_L || sym == XK_Shift_R)
      mask |= ShiftMask;
    else
      code = XKeysymToKeycode(display_, sym);
  }
  // Static because the error handler must be a captureless lambda to convert to a function
  // pointer, so it cannot capture a local; it is reset on each call.
  static bool refused;
  refused = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) refused = true;
    return 0;
  });
  const Window root = DefaultRootWindow(display_);
  XGrabKey(display_, code, mask, root, False, GrabModeAsync, GrabModeAsync);
  // XGrabKey has no reply, so this round trip is what delivers a BadAccess (raised when another
  // client holds the combination) before refused is read.
  XSync(display_, False);
  const bool grabbed = !refused;
  if (grabbed) XUngrabKey(display_, code, mask, root);
  XSync(display_, False);
  XSetErrorHandler(previous);
  return grabbed;
}

unsigned long XClient::open_window(const std::string& title, int x, int y, int width, int height,
                                   std::optional<unsigned long> rgb) {
  Window root = DefaultRootWindow(display_);
  Window w = XCreateSimpleWindow(display_, root, x, y, unsigned(width), unsigned(height), 0, 0,
                                 rgb.value_or(WhitePixel(display_, DefaultScreen(display_))));
  XStoreName(display_, w, title.c_str());
  XSizeHints hints{};
  // User-specified position and size, which window managers honour instead of choosing a place
  // themselves.
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(display_, w, &hints);
  XSelectInput(display_, w, ButtonPressMask);
  XMapWindow(display_, w);
  XSync(display_, False);
  // Registering at 0 is what makes drain() count this window's presses; presses on windows not in
  // the map are dropped.
  presses_[w] = 0;
  return w;
}

void XClient::close_window(unsigned long window) {
  XDestroyWindow(display_, window);
  XSync(display_, False);
  presses_.erase(window);
}

void XClient::full_screen(unsigned long window) {
  // Add the state, as an application asks.
  ask_window_manager(window, "_NET_WM_STATE", {1, long(atom("_NET_WM_STATE_FULLSCREEN")), 0, 1, 0});
  XSync(display_, False);
}

void XClient::count_unmaps(unsigned long window) {
  // Sets this client's own mask on the other client's window, which brings that window's
  // UnmapNotify events here.
  XSelectInput(display_, window, StructureNotifyMask);
  XSync(display_, False);
  unmaps_[window] = 0;
}

int XClient::unmaps(unsigned long window) {
  drain();
  return unmaps_[window];
}

int XClient::presses(unsigned long window) {
  drain();
  return presses_[window];
}

std::vector<XClient::FocusRequest> XClient::focus_requests() {
  drain();
  return focus_requests_;
}

void XClient::drain() {
  // The round trip puts every event caused by earlier requests in the local queue before XPending
  // reads it without blocking.
  XSync(display_, False);
  const Atom active = atom("_NET_ACTIVE_WINDOW");
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    if (e.type == ButtonPress && presses_.contains(e.xbutton.window)) {
      ++presses_[e.xbutton.window];
    } else if (e.type == UnmapNotify && unmaps_.contains(e.xunmap.window)) {
      ++unmaps_[e.xunmap.window];
    } else if (e.type == ClientMessage && e.xclient.message_type == active) {
      focus_requests_.push_back({e.xclient.window, e.xclient.data.l[0],
                                 static_cast<unsigned long>(e.xclient.data.l[1]) & 0xffffffffUL});
    }
  }
}

}  // namespace tolm::test::desktop

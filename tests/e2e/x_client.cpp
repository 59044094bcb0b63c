#include "tests/e2e/x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
  XChangeProperty(display_, clock_, prop, XA_STRING, 8, PropModeAppend, &none, 0);
  while (true) {
    XEvent e;
    XWindowEvent(display_, clock_, PropertyChangeMask, &e);
    if (e.xproperty.atom == prop) return e.xproperty.time;
  }
}

void XClient::request_close(unsigned long window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = atom("_NET_CLOSE_WINDOW");
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(server_time());
  e.xclient.data.l[1] = 2;  // from a pager: the user's own request
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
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

unsigned long XClient::open_window(const std::string& title, int x, int y, int width, int height,
                                   std::optional<unsigned long> rgb) {
  Window root = DefaultRootWindow(display_);
  Window w = XCreateSimpleWindow(display_, root, x, y, unsigned(width), unsigned(height), 0, 0,
                                 rgb.value_or(WhitePixel(display_, DefaultScreen(display_))));
  XStoreName(display_, w, title.c_str());
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(display_, w, &hints);
  XSelectInput(display_, w, ButtonPressMask);
  XMapWindow(display_, w);
  XSync(display_, False);
  presses_[w] = 0;
  return w;
}

void XClient::close_window(unsigned long window) {
  XDestroyWindow(display_, window);
  XSync(display_, False);
  presses_.erase(window);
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
  XSync(display_, False);
  const Atom active = atom("_NET_ACTIVE_WINDOW");
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    if (e.type == ButtonPress && presses_.contains(e.xbutton.window)) {
      ++presses_[e.xbutton.window];
    } else if (e.type == ClientMessage && e.xclient.message_type == active) {
      focus_requests_.push_back({e.xclient.window, e.xclient.data.l[0],
                                 static_cast<unsigned long>(e.xclient.data.l[1]) & 0xffffffffUL});
    }
  }
}

}  // namespace tolm::test::desktop

/*
 * Two other programs for desktop tests, each with its own display connection: TypingTarget maps a
 * window and collects the text typed into it, and Stripes maps a screen-sized window with a
 * repeating striped background. Both create and map their window in the constructor and sync, so
 * it exists on return; a failed connection leaves window() at 0.
 */
#include "tests/e2e/x_programs.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolm::test::desktop {

TypingTarget::TypingTarget() {
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 300, 0, 0,
                                WhitePixel(display_, DefaultScreen(display_)));
  XStoreName(display_, window_, "typing target");
  XSelectInput(display_, window_, KeyPressMask);
  XMapWindow(display_, window_);
  XSync(display_, False);
}

TypingTarget::~TypingTarget() {
  if (display_) XCloseDisplay(display_);
}

const std::string& TypingTarget::text() {
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    // Non-key events and keys pressed with Control held are dropped; the rest are turned into text
    // through the keymap.
    if (e.type != KeyPress || (e.xkey.state & ControlMask)) continue;
    char buffer[8];
    KeySym sym = 0;
    const int n = XLookupString(&e.xkey, buffer, sizeof buffer, &sym, nullptr);
    // n is 0 for keys that make no text, such as Shift, so nothing is added; text_ keeps growing
    // across calls.
    text_.append(buffer, std::size_t(n > 0 ? n : 0));
  }
  return text_;
}

Stripes::Stripes() {
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  const int screen = DefaultScreen(display_);
  const Window root = DefaultRootWindow(display_);
  // The tile is one pixel wide and four bands tall; as a tiled background it fills each row edge
  // to edge and repeats every 4 * kPeriod rows.
  Pixmap tile = XCreatePixmap(display_, root, 1, 4 * kPeriod, DefaultDepth(display_, screen));
  GC gc = XCreateGC(display_, tile, 0, nullptr);
  for (int i = 0; i < 4; ++i) {
    XSetForeground(display_, gc, kColours[i]);
    XFillRectangle(display_, tile, gc, 0, i * kPeriod, 1, kPeriod);
  }
  XFreeGC(display_, gc);
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = tile;
  window_ = XCreateWindow(display_, root, 0, 0, DisplayWidth(display_, screen),
                          DisplayHeight(display_, screen), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixmap, &attrs);
  // The server keeps the background it was given, so the pixmap can be freed once the window
  // exists.
  XFreePixmap(display_, tile);
  XStoreName(display_, window_, "stripes");
  XMapWindow(display_, window_);
  XSync(display_, False);
}

Stripes::~Stripes() {
  if (display_) XCloseDisplay(display_);
}

}  // namespace tolm::test::desktop

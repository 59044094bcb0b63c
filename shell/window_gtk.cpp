#include "shell/window_gtk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/desktop.h"
#include "shell/sway_tree.h"
#include "shell/window_type_x11.h"
#include "web/config.h"

namespace tolm::shell {

namespace {

constexpr const char* kGone = "the window is closed";
// _NET_WM_DESKTOP of a window shown on every desktop.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

// One path per picture: the engine keeps images by address, and a picker opened again shows
// a new screen.
std::string next_backdrop_path() {
  static unsigned serial = 0;
  return fmt::format("{}{}.bmp", GtkShellWindow::kBackdropPath, ++serial);
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 32-bit top-down BMP: the pixels as they are, with the unused byte made opaque (the engine
// reads it as alpha once any pixel has one).
std::string bmp_of(const Backdrop& b) {
  const std::uint32_t size = b.width * b.height * 4;
  std::string out;
  out.reserve(54 + size);
  out += "BM";
  put_le(out, 54 + size, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);  // BITMAPINFOHEADER
  put_le(out, b.width, 4);
  put_le(out, static_cast<std::uint32_t>(-static_cast<std::int32_t>(b.height)), 4);
  put_le(out, 1, 2);
  put_le(out, 32, 2);
  put_le(out, 0, 4);  // BI_RGB
  put_le(out, size, 4);
  put_le(out, 2835, 4);
  put_le(out, 2835, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  const std::size_t head = out.size();
  out.append(reinterpret_cast<const char*>(b.pixels.data()), size);
  for (std::size_t i = head + 3; i < out.size(); i += 4) out[i] = static_cast<char>(0xFF);
  return out;
}

}  // namespace

GtkShellWindow::GtkShellWindow(const WindowSpec& spec, WebKitWebView* view)
    : label_(spec.label), view_(view) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_role(win, spec.label.c_str());
  gtk_window_set_default_size(win, spec.width, spec.height);
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_decorated(win, spec.decorations);
  gtk_window_set_keep_above(win, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
  gtk_window_set_accept_focus(win, spec.focusable);
  gtk_window_set_focus_on_map(win, spec.focus && spec.focusable);
  // Tiling window managers (sway, i3) float a utility window instead of giving it a tile.
  if (spec.floating) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  skip_taskbar_ = spec.skip_taskbar;
  above_ = spec.always_on_top;
  above_full_screen_ = spec.above_full_screen;
  if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (spec.x && spec.y) gtk_window_move(win, *spec.x, *spec.y);
  if (spec.fullscreen) gtk_window_fullscreen(win);

  if (spec.transparent) {
    // An RGBA visual and a clear view: only what the page paints shows (black without a
    // compositor).
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    // Nor a ground of the page's own: the page drops the main view's ground only once its script
    // has run, and a frame drawn before that covered the screen with it.
    WebKitUserStyleSheet* no_ground = webkit_user_style_sheet_new(
        "body { background: transparent !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view_),
                                                no_ground);
    webkit_user_style_sheet_unref(no_ground);
    screen_ = screen;
    const bool whole =
        spec.backdrop && spec.backdrop->pixels.size() ==
                             std::size_t(spec.backdrop->width) * spec.backdrop->height * 4;
    if (whole) {
      backdrop_ = spec.backdrop;
      backdrop_path_ = next_backdrop_path();
    }
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
    paint_opaque(!gdk_screen_is_composited(screen));
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The window manager says on which desktop it put the window by a property of the window.
  gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window_, "property-notify-event", G_CALLBACK(on_property), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  // Where a drag began: the page asks for the move only after the press reached it.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* self = static_cast<GtkShellWindow*>(p);
                     if (!self->destroyed_) self->fire({WindowEventKind::Hidden, {}, {}, nullptr});
                   }),
                   this);
  g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* self = static_cast<GtkShellWindow*>(p);
                     if (!self->destroyed_) self->fire({WindowEventKind::Shown, {}, {}, nullptr});
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(
      view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        if (event == WEBKIT_LOAD_STARTED)
          static_cast<GtkShellWindow*>(p)->fire({WindowEventKind::PageGone, {}, {}, nullptr});
      }),
      this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
        static_cast<GtkShellWindow*>(p)->fire({WindowEventKind::PageGone, {}, {}, nullptr});
      }),
      this);

  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
  lay_still_beneath(ground_ != nullptr);
  if (spec.min_width || spec.min_height) {
    GdkGeometry g{};
    g.min_width = spec.min_width.value_or(0);
    g.min_height = spec.min_height.value_or(0);
    gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  write_initial_state();
  write_focus_protocols();
  if (spec.visible) map(spec.focus && spec.focusable);
}

void GtkShellWindow::map(bool focus) {
  if (destroyed_) return;
  gtk_widget_show(window_);
  // A new window of the program goes to the desktop of its other windows (openbox), which need
  // not be the user's.
  to_current_desktop();
  // Mapped with the last input time this program saw, which a window manager may hold older
  // than the user's last input elsewhere (a hotkey's press is never seen as input here): the
  // focus is asked for with the server's time, as `set_focus` does.
  if (focus) present_now();
}

GtkShellWindow::~GtkShellWindow() {
  if (move_watch_ != 0) g_source_remove(move_watch_);
  if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
  if (ground_) webkit_user_style_sheet_unref(ground_);
  if (still_ground_) cairo_surface_destroy(still_ground_);
  if (!destroyed_ && window_) {
    destroyed_ = true;
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

// GDK publishes the window-manager state only when it maps a window; a window created hidden
// would otherwise carry no trace of keep-above, skip-taskbar or its focus hint until shown.
void GtkShellWindow::write_initial_state() {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  ::Window xid = GDK_WINDOW_XID(gw);
  std::vector<Atom> states;
  if (above_) states.push_back(XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False));
  if (skip_taskbar_) {
    states.push_back(XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False));
    states.push_back(XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False));
  }
  XChangeProperty(dpy, xid, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states.data()), static_cast<int>(states.size()));
  if (above_full_screen_) {
    types_ = x11::window_types(dpy, xid);
    write_window_types();
  }
  XWMHints* hints = XGetWMHints(dpy, xid);
  XWMHints local{};
  XWMHints* h = hints ? hints : &local;
  h->flags |= InputHint;
  h->input = gtk_window_get_accept_focus(GTK_WINDOW(window_)) ? True : False;
  XSetWMHints(dpy, xid, h);
  if (hints) XFree(hints);
  XFlush(dpy);
}

// GDK lists WM_TAKE_FOCUS among every window's protocols, so a window that refuses the focus
// (input hint false) still reads as one that takes it when told to ("globally active"), and
// window managers that go by the input model (sway) focus it when it maps. Without the protocol
// it takes no focus at all.
void GtkShellWindow::write_focus_protocols() {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  ::Window xid = GDK_WINDOW_XID(gw);
  const Atom take_focus = XInternAtom(dpy, "WM_TAKE_FOCUS", False);
  if (protocols_.empty()) {
    Atom* listed = nullptr;
    int count = 0;
    if (XGetWMProtocols(dpy, xid, &listed, &count)) {
      protocols_.assign(listed, listed + count);
      XFree(listed);
    }
  }
  std::vector<Atom> wanted;
  const bool takes = gtk_window_get_accept_focus(GTK_WINDOW(window_));
  for (Atom a : protocols_)
    if (takes || a != take_focus) wanted.push_back(a);
  XSetWMProtocols(dpy, xid, wanted.data(), static_cast<int>(wanted.size()));
  XFlush(dpy);
}

// Without a compositing manager the X server shows an RGBA window's colours and drops its alpha,
// and the engine's software path blends each repaint over the frame before: a translucent page
// keeps a faded copy of what it removed (the picker's hint, its last rectangle). On an opaque
// ground every repaint covers the last, and the window looks as it did. The window's still
// picture of the screen beneath makes that ground what the user saw before it opened.
void GtkShellWindow::paint_opaque(bool on) {
  if (on == (ground_ != nullptr)) return;
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view_);
  if (on) {
    std::string css = "html { background: #000 !important; }";
    if (backdrop_) {
      // At its place on the screen, in the page's pixels: a window manager may put the window
      // elsewhere than asked (i3 puts the region picker below its own bar), and what the page
      // shows at a point must be what the screen showed there.
      const double scale = scale_factor();
      ground_offset_ = backdrop_offset();
      // No colour of its own: until the engine has the picture, the same still lies beneath.
      css = fmt::format(
          "html {{ background: transparent url(\"{}{}\") {}px {}px / {}px {}px no-repeat fixed "
          "!important; image-rendering: pixelated; }}",
          web::config::kOrigin, backdrop_path_, ground_offset_.x / scale, ground_offset_.y / scale,
          backdrop_->width / scale, backdrop_->height / scale);
    }
    ground_ = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, ground_);
  } else {
    webkit_user_content_manager_remove_style_sheet(ucm, ground_);
    webkit_user_style_sheet_unref(ground_);
    ground_ = nullptr;
  }
  lay_still_beneath(on);
}

// The page shows the still only once the engine has drawn its first frame, which on a busy
// machine comes seconds after the window took the screen and the keyboard: black until then.
// Beneath the page it is there at once: as the window's own background, which the X server
// paints the moment the window maps, and drawn under the view whenever the window draws.
void GtkShellWindow::lay_still_beneath(bool on) {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || !backdrop_) return;
  if (still_ground_) cairo_surface_destroy(std::exchange(still_ground_, nullptr));
  if (on) {
    const int width = int(backdrop_->width), height = int(backdrop_->height);
    cairo_surface_t* still =
        cairo_image_surface_create_for_data(const_cast<unsigned char*>(backdrop_->pixels.data()),
                                            CAIRO_FORMAT_RGB24, width, height, width * 4);
    const double scale = scale_factor();
    // A surface of the window's own visual, which the X server can take as its background.
    still_ground_ = gdk_window_create_similar_surface(gw, CAIRO_CONTENT_COLOR_ALPHA,
                                                      int(std::ceil(width / scale)),
                                                      int(std::ceil(height / scale)));
    cairo_t* cr = cairo_create(still_ground_);
    cairo_scale(cr, 1 / scale, 1 / scale);
    cairo_set_source_surface(cr, still, ground_offset_.x, ground_offset_.y);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(still);
    // Cairo may hold the drawing in an image of its own until the surface is drawn from again;
    // the X server would paint the pixmap as it was until then: black.
    cairo_surface_flush(still_ground_);
  }
  // Without it, clear: GDK clears a window without a background to opaque black before it draws.
  cairo_pattern_t* pattern = still_ground_ ? cairo_pattern_create_for_surface(still_ground_)
                                           : cairo_pattern_create_rgba(0, 0, 0, 0);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_pattern(gw, pattern);
  G_GNUC_END_IGNORE_DEPRECATIONS
  cairo_pattern_destroy(pattern);
}

gboolean GtkShellWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer p) {
  auto* self = static_cast<GtkShellWindow*>(p);
  if (self->still_ground_ && !self->destroyed_) {
    cairo_set_source_surface(cr, self->still_ground_, 0, 0);
    cairo_paint(cr);
  }
  return FALSE;
}

Position GtkShellWindow::backdrop_offset() const {
  if (!backdrop_) return {};
  auto inner = inner_position();
  if (!inner) return {};
  return {backdrop_->at.x - inner->x, backdrop_->at.y - inner->y};
}

std::optional<std::string> GtkShellWindow::backdrop_file(std::string_view path) const {
  if (!backdrop_ || destroyed_ || path != backdrop_path_) return std::nullopt;
  return bmp_of(*backdrop_);
}

void GtkShellWindow::on_composited_changed(GdkScreen* screen, gpointer p) {
  auto* self = static_cast<GtkShellWindow*>(p);
  if (!self->destroyed_) self->paint_opaque(!gdk_screen_is_composited(screen));
}

void GtkShellWindow::fire(const WindowEvent& e) {
  // Copy: a handler may attach another handler.
  auto handlers = handlers_;
  for (auto& h : handlers) h(e);
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  bool prevent = false;
  WindowEvent e{WindowEventKind::CloseRequested, {}, {}, &prevent};
  static_cast<GtkShellWindow*>(self)->fire(e);
  return prevent ? TRUE : FALSE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer p) {
  auto* self = static_cast<GtkShellWindow*>(p);
  if (auto pos = self->outer_position()) self->fire({WindowEventKind::Moved, *pos, {}, nullptr});
  if (auto size = self->inner_size()) self->fire({WindowEventKind::Resized, {}, *size, nullptr});
  // Moved: the still picture goes on lying where the screen showed it.
  if (self->ground_ && self->backdrop_ && !self->destroyed_ &&
      self->backdrop_offset() != self->ground_offset_) {
    self->paint_opaque(false);
    self->paint_opaque(true);
  }
  return FALSE;
}

gboolean GtkShellWindow::on_property(GtkWidget*, GdkEventProperty* e, gpointer p) {
  auto* self = static_cast<GtkShellWindow*>(p);
  if (self->desktop_asked_ && e->atom == gdk_atom_intern_static_string("_NET_WM_DESKTOP") &&
      self->window_desktop() == self->desktop_asked_)
    self->desktop_asked_.reset();
  return FALSE;
}

gboolean GtkShellWindow::on_press(GtkWidget*, GdkEventButton* e, gpointer p) {
  if (e->button == 1)
    static_cast<GtkShellWindow*>(p)->pressed_at_ = Position{int(e->x_root), int(e->y_root)};
  return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<GtkShellWindow*>(p)->focus_changed(true);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<GtkShellWindow*>(p)->focus_changed(false);
  return FALSE;
}

// GDK reports a keyboard grab as a focus change: when any client's grab starts (a key that
// another program grabbed, a menu) the focused window hears focus-out, and focus-in when it
// ends, though the input focus never moved. Handlers hear only where the X server's input focus
// really went.
void GtkShellWindow::focus_changed(bool in) {
  const bool now = holds_input_focus().value_or(in);
  if (now == focused_) return;
  focused_ = now;
  fire({now ? WindowEventKind::Focused : WindowEventKind::Unfocused, {}, {}, nullptr});
}

std::optional<bool> GtkShellWindow::holds_input_focus() const {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  const ::Window self = GDK_WINDOW_XID(gw);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  // Without a window manager the keyboard may follow the pointer: only GDK can tell then.
  if (focus == None || focus == PointerRoot) return std::nullopt;
  // The focus may sit on a child (GDK gives each toplevel a focus window of its own). A window
  // may go while it is asked about: its error is trapped, not fatal.
  GdkDisplay* display = gdk_window_get_display(gw);
  gdk_x11_display_error_trap_push(display);
  bool ours = false;
  for (::Window w = focus; w != None && !ours;) {
    ours = w == self;
    ::Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (ours || !XQueryTree(dpy, w, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    w = parent == root ? None : parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return ours;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
      (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
    static_cast<GtkShellWindow*>(p)->fire({WindowEventKind::Minimized, {}, {}, nullptr});
  return FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkShellWindow*>(p);
  if (self->destroyed_) return;
  self->destroyed_ = true;
  self->fire({WindowEventKind::Destroyed, {}, {}, nullptr});
  if (self->on_destroyed_) self->on_destroyed_();  // may delete `self`
}

OpResult GtkShellWindow::set_opacity(double opacity) {
  if (destroyed_) return fail(kGone);
  // GTK draws the view into a group and lays that over the window with this alpha, after
  // WebKit's own drawing: a page drawn in software keeps its translucency only this way.
  gtk_widget_set_opacity(GTK_WIDGET(view_), std::clamp(opacity, 0.0, 1.0));
  return {};
}

OpResult GtkShellWindow::show() {
  if (destroyed_) return fail(kGone);
  GdkWindow* gw = gtk_widget_get_window(window_);
  // Showing never takes the keyboard, whatever the window's input hint says (the overlay keeps
  // taking the focus while its question box is open): a window mapped with a user time of zero
  // is not focused by the window manager, and one in sight is only raised. Only `set_focus`
  // asks for the focus.
  if (gw && GDK_IS_X11_WINDOW(gw) && !gtk_widget_get_visible(window_))
    gdk_x11_window_set_user_time(gw, 0);
  gtk_widget_show(window_);
  // A window stays on the desktop it was shown on, and one shown again goes back to the desktop
  // of the program's other windows (openbox): the user is elsewhere by now.
  to_current_desktop();
  if (gw) gdk_window_raise(gw);
  return {};
}

OpResult GtkShellWindow::hide() {
  if (destroyed_) return fail(kGone);
  desktop_asked_.reset();
  gtk_widget_hide(window_);
  return {};
}

std::optional<std::uint32_t> GtkShellWindow::current_desktop() const {
  GdkScreen* screen = gtk_widget_get_screen(window_);
  if (!GDK_IS_X11_SCREEN(screen) ||
      !gdk_x11_screen_supports_net_wm_hint(screen,
                                           gdk_atom_intern_static_string("_NET_CURRENT_DESKTOP")))
    return std::nullopt;
  return gdk_x11_screen_get_current_desktop(screen);
}

std::optional<std::uint32_t> GtkShellWindow::window_desktop() const {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  GdkDisplay* display = gdk_window_get_display(gw);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  const int status =
      XGetWindowProperty(dpy, GDK_WINDOW_XID(gw), XInternAtom(dpy, "_NET_WM_DESKTOP", False), 0, 1,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<std::uint32_t> desktop;
  if (status == Success && data && type == XA_CARDINAL && format == 32 && count == 1)
    desktop = static_cast<std::uint32_t>(reinterpret_cast<unsigned long*>(data)[0]);
  if (data) XFree(data);
  return desktop;
}

void GtkShellWindow::to_current_desktop() {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  const auto here = current_desktop();
  if (!here) return;
  const auto on = window_desktop();
  if (on && (*on == *here || *on == kAllDesktops)) return;
  desktop_asked_ = *here;
  gdk_x11_window_move_to_desktop(gw, *here);
}

OpResult GtkShellWindow::unminimize() {
  if (destroyed_) return fail(kGone);
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

OpResult GtkShellWindow::set_focus() {
  if (destroyed_) return fail(kGone);
  // Where the keyboard goes back to; never this window itself, which the window manager may
  // already name active while the server still has the focus elsewhere.
  if (holds_input_focus() != true) {
    const ::Window active = keyboard_window();
    if (active != own_xid()) focus_return_ = active;
  }
  present_now();
  return {};
}

unsigned long GtkShellWindow::own_xid() const {
  GdkWindow* gw = gtk_widget_get_window(window_);
  return gw && GDK_IS_X11_WINDOW(gw) ? GDK_WINDOW_XID(gw) : None;
}

unsigned long GtkShellWindow::keyboard_window() const {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return None;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  GdkScreen* screen = gtk_widget_get_screen(window_);
  if (GDK_IS_X11_SCREEN(screen) &&
      gdk_x11_screen_supports_net_wm_hint(screen,
                                          gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window active = None;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy),
                           XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data && type == XA_WINDOW && format == 32 && count == 1)
      active = reinterpret_cast<unsigned long*>(data)[0];
    if (data) XFree(data);
    return active;
  }
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  return focus == PointerRoot ? None : focus;
}

// The user closed what wanted the keyboard here: it goes back to the window that had it before
// `set_focus`, as the user left it, when that window is still in sight.
void GtkShellWindow::give_keyboard_back() {
  const ::Window to = std::exchange(focus_return_, None);
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (to == None || !gw || !GDK_IS_X11_WINDOW(gw)) return;
  // The keyboard is here, or still there while the window manager has yet to hand it over as
  // asked (it will), or on its way here (the window manager names this window active before the
  // server has moved the focus): either way it goes back. Moved on to a third window, it stays.
  const ::Window active = keyboard_window();
  if (holds_input_focus() != true && active != to && active != own_xid()) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  GdkDisplay* display = gdk_window_get_display(gw);
  gdk_x11_display_error_trap_push(display);
  XWindowAttributes attrs{};
  const bool shown = XGetWindowAttributes(dpy, to, &attrs) && attrs.map_state == IsViewable;
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!shown) return;
  const guint32 time = gdk_x11_get_server_time(gw);
  GdkScreen* screen = gtk_widget_get_screen(window_);
  gdk_x11_display_error_trap_push(display);
  if (GDK_IS_X11_SCREEN(screen) &&
      gdk_x11_screen_supports_net_wm_hint(screen,
                                          gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
    // As a pager asks: the user's own choice, which window managers grant without weighing it.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = to;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = time;
    ev.xclient.data.l[2] = GDK_WINDOW_XID(gw);
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XSetInputFocus(dpy, to, RevertToParent, time);
  }
  XFlush(dpy);
  gdk_x11_display_error_trap_pop_ignored(display);
}

void GtkShellWindow::present_now() {
  // Stamped with the server's time now: GDK_CURRENT_TIME stands for the last input this program
  // saw, which is stale after it sat in the tray, and window managers refuse a focus request
  // older than the user's last input elsewhere.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (gw && GDK_IS_X11_WINDOW(gw)) {
    // The server's answer comes as a property change on this window.
    gdk_window_set_events(gw, GdkEventMask(gdk_window_get_events(gw) | GDK_PROPERTY_CHANGE_MASK));
    time = gdk_x11_get_server_time(gw);
  }
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
}

OpResult GtkShellWindow::set_focusable(bool on) {
  if (destroyed_) return fail(kGone);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), on);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), on);
  write_focus_protocols();
  if (!on) give_keyboard_back();
  return {};
}

OpResult GtkShellWindow::set_skip_taskbar(bool on) {
  if (destroyed_) return fail(kGone);
  skip_taskbar_ = on;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), on);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), on);
  return {};
}

OpResult GtkShellWindow::set_content_protected(bool) {
  if (destroyed_) return fail(kGone);
  return fail("content protection is not available on X11");
}

OpResult GtkShellWindow::set_ignore_cursor_events(bool on) {
  if (destroyed_) return fail(kGone);
  // The shape would be set, and the desktop would go on sending the clicks to the window.
  if (on && desktop::click_through_refused())
    return fail(
        "click-through is not available on this desktop: its compositor keeps sending "
        "clicks to the window");
  ignores_cursor_ = on;
  apply_input_shape();
  return {};
}

void GtkShellWindow::apply_input_shape() {
  if (ignores_cursor_) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window_, nullptr);
  }
}

// A window manager that frames the window anew at each map (openbox, i3) reads only its
// bounding shape then, and gives the frame the input shape only when told of a change: each
// map tells it again, or clicks stop at the frame.
gboolean GtkShellWindow::on_map(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkShellWindow*>(p);
  if (self->destroyed_) return FALSE;
  if (self->ignores_cursor_) self->apply_input_shape();
  self->keep_asked_place();
  return FALSE;
}

// A window manager may read the place asked for an unmapped window as its frame's (i3 puts the
// window's content a border and a title lower), while it reads a move of a mapped window as the
// window's own: the window would go down a frame's height at every start. Asked again once mapped,
// the place is the window's.
void GtkShellWindow::keep_asked_place() {
  const auto asked = std::exchange(place_asked_, std::nullopt);
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!asked || !gw || !GDK_IS_X11_WINDOW(gw)) return;
  const auto at = outer_position();
  if (!at || *at == *asked) return;
  XMoveWindow(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), asked->x, asked->y);
  XFlush(GDK_WINDOW_XDISPLAY(gw));
}

OpResult GtkShellWindow::set_always_on_top(bool on) {
  if (destroyed_) return fail(kGone);
  above_ = on;
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  // Let down, it must also leave the layer above full-screen windows (a desktop's dialog goes
  // over it); KWin reads the type when it maps the window.
  if (above_full_screen_) write_window_types();
  return {};
}

void GtkShellWindow::write_window_types() {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  x11::write_window_types(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), types_, above_);
}

OpResult GtkShellWindow::set_title(std::string_view title) {
  if (destroyed_) return fail(kGone);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
  return {};
}

OpResult GtkShellWindow::set_size(Size physical) {
  if (destroyed_) return fail(kGone);
  if (physical.width <= 0 || physical.height <= 0) return fail("invalid window size");
  double s = scale_factor();
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, int(std::lround(physical.width / s))),
                    std::max(1, int(std::lround(physical.height / s))));
  return {};
}

OpResult GtkShellWindow::set_position(Position physical) {
  if (destroyed_) return fail(kGone);
  double s = scale_factor();
  gtk_window_move(GTK_WINDOW(window_), int(std::lround(physical.x / s)),
                  int(std::lround(physical.y / s)));
  place_asked_ = physical;
  return {};
}

namespace {

// How often a window move's button is looked at until it comes up.
constexpr guint kMoveWatchMs = 25;
// _NET_WM_MOVERESIZE's direction that ends a move.
constexpr long kMoveResizeCancel = 11;

GdkDevice* pointer_of(GdkWindow* gw) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// Whether the primary button is down now, as the X server has it (a round trip), not as the
// last event the page saw said.
bool primary_held(GdkDevice* pointer, GdkWindow* gw) {
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gw, nullptr, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

}  // namespace

OpResult GtkShellWindow::start_dragging() {
  if (destroyed_) return fail(kGone);
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return fail("the window is not realized");
  GdkDevice* pointer = pointer_of(gw);
  if (!pointer) return fail("no pointer device");
  // The page asks after its button press; a press that has ended by now (a tap) starts no move.
  // The window manager would wait for a release that came before, and the window would follow
  // the pointer until the next click.
  if (!primary_held(pointer, gw)) return {};
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  if (GDK_IS_X11_WINDOW(gw) && !x11::wm_moves(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw))) {
    // KWin moves no window of the kind that stays above full-screen ones, but takes its requests.
    gint wx = 0, wy = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &wx, &wy);
    const Position from = pressed_at_.value_or(Position{x, y});
    grip_ = Position{from.x - wx, from.y - wy};
  } else {
    grip_.reset();
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  }
  watch_move();
  return {};
}

// The button may still come up before the window manager takes the move on, which then would
// never end: once the button is up, the move is cancelled. A move that the release ended already
// is no longer there to cancel, and the window manager ignores the request.
void GtkShellWindow::watch_move() {
  if (move_watch_ != 0) return;
  move_watch_ = g_timeout_add(
      kMoveWatchMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShellWindow*>(data);
        if (self->destroyed_) {
          self->move_watch_ = 0;
          return G_SOURCE_REMOVE;
        }
        GdkWindow* gw = gtk_widget_get_window(self->window_);
        GdkDevice* pointer = gw ? pointer_of(gw) : nullptr;
        const bool held = pointer && primary_held(pointer, gw);
        if (self->grip_ && pointer) {
          // Where the pointer is now, also when the button came up since the last look: the
          // window ends where it was let go.
          gint x = 0, y = 0;
          gdk_device_get_position(pointer, nullptr, &x, &y);
          gtk_window_move(GTK_WINDOW(self->window_), x - self->grip_->x, y - self->grip_->y);
        }
        if (held) return G_SOURCE_CONTINUE;
        self->move_watch_ = 0;
        if (self->grip_) {
          self->grip_.reset();
          return G_SOURCE_REMOVE;
        }
        if (gw && GDK_IS_X11_WINDOW(gw)) {
          Display* dpy = GDK_WINDOW_XDISPLAY(gw);
          XEvent ev{};
          ev.xclient.type = ClientMessage;
          ev.xclient.window = GDK_WINDOW_XID(gw);
          ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
          ev.xclient.format = 32;
          ev.xclient.data.l[2] = kMoveResizeCancel;
          ev.xclient.data.l[3] = 1;  // the button
          ev.xclient.data.l[4] = 1;  // asked for by an application
          XSendEvent(dpy, DefaultRootWindow(dpy), False,
                     SubstructureRedirectMask | SubstructureNotifyMask, &ev);
          XFlush(dpy);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

OpResult GtkShellWindow::destroy() {
  if (destroyed_) return fail(kGone);
  gtk_widget_destroy(window_);  // `Destroyed` is heard within; the owner frees this later
  return {};
}

OpResult GtkShellWindow::close() {
  if (destroyed_) return fail(kGone);
  // A close request, as from the window manager's close button: the window's close handlers
  // decide (the main window hides); destroying it outright is the shell's own business.
  gtk_window_close(GTK_WINDOW(window_));
  return {};
}

Result<bool> GtkShellWindow::is_visible() const {
  if (destroyed_) return fail(kGone);
  if (!gtk_widget_get_visible(window_)) return false;
  // Shown, but on another desktop than the user's, is not on the screen: a toggle shows it
  // where the user is rather than hiding it.
  const auto here = current_desktop();
  if (!here) return true;
  const auto on = window_desktop();
  if (!on || *on == *here || *on == kAllDesktops) return true;
  // Moved here by `show`; the window manager has yet to say so.
  return desktop_asked_ == here;
}

Result<Size> GtkShellWindow::inner_size() const {
  if (destroyed_) return fail(kGone);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  double s = scale_factor();
  return Size{int(std::lround(w * s)), int(std::lround(h * s))};
}

Result<Size> GtkShellWindow::outer_size() const {
  if (destroyed_) return fail(kGone);
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return inner_size();
  GdkRectangle r{};
  gdk_window_get_frame_extents(gw, &r);
  double s = scale_factor();
  return Size{int(std::lround(r.width * s)), int(std::lround(r.height * s))};
}

Result<Position> GtkShellWindow::outer_position() const {
  if (destroyed_) return fail(kGone);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  double s = scale_factor();
  return Position{int(std::lround(x * s)), int(std::lround(y * s))};
}

Result<Position> GtkShellWindow::inner_position() const {
  if (destroyed_) return fail(kGone);
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return outer_position();
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  double s = scale_factor();
  return Position{int(std::lround(x * s)), int(std::lround(y * s))};
}

Result<std::vector<Window::Part>> GtkShellWindow::shown_parts() const {
  if (destroyed_) return fail(kGone);
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return Window::shown_parts();
  // Under sway the X server keeps a window of a hidden workspace mapped, and knows nothing of
  // the Wayland windows above it.
  if (desktop::wayland_session())
    if (auto parts = sway_shown_parts(GDK_WINDOW_XID(gw))) return std::move(*parts);
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  GdkDisplay* display = gdk_window_get_display(gw);
  const ::Window root = DefaultRootWindow(dpy);
  gdk_x11_display_error_trap_push(display);
  // The window as the window manager stacks it: its frame, the root's child that holds it.
  ::Window top = GDK_WINDOW_XID(gw);
  bool found = true;
  while (found) {
    ::Window r = None, parent = None, *children = nullptr;
    unsigned count = 0;
    found = XQueryTree(dpy, top, &r, &parent, &children, &count);
    if (children) XFree(children);
    if (!found || parent == root || parent == None) break;
    top = parent;
  }
  ::Window r = None, parent = None, *stack = nullptr;
  unsigned count = 0;
  XWindowAttributes attrs{};
  std::vector<Part> parts;
  if (found && XGetWindowAttributes(dpy, top, &attrs) &&
      XQueryTree(dpy, root, &r, &parent, &stack, &count)) {
    const int border = attrs.border_width;
    const cairo_rectangle_int_t whole{attrs.x, attrs.y, attrs.width + 2 * border,
                                      attrs.height + 2 * border};
    cairo_region_t* shown = cairo_region_create_rectangle(&whole);
    // A minimised window, or one on another desktop: the window manager has unmapped its frame.
    if (attrs.map_state != IsViewable) cairo_region_subtract_rectangle(shown, &whole);
    // The root's children bottom first: those after the frame lie above it.
    bool above = false;
    for (unsigned i = 0; i < count; ++i) {
      if (!above) {
        above = stack[i] == top;
        continue;
      }
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy, stack[i], &a) || a.map_state != IsViewable ||
          a.c_class != InputOutput)
        continue;
      const cairo_rectangle_int_t over{a.x, a.y, a.width + 2 * a.border_width,
                                       a.height + 2 * a.border_width};
      cairo_region_subtract_rectangle(shown, &over);
    }
    for (int i = 0; i < cairo_region_num_rectangles(shown); ++i) {
      cairo_rectangle_int_t part{};
      cairo_region_get_rectangle(shown, i, &part);
      parts.push_back({{part.x, part.y}, {part.width, part.height}});
    }
    cairo_region_destroy(shown);
  } else {
    found = false;
  }
  if (stack) XFree(stack);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!found) return Window::shown_parts();
  return parts;
}

double GtkShellWindow::scale_factor() const {
  if (destroyed_) return 1.0;
  return std::max(1, gtk_widget_get_scale_factor(window_));
}

void GtkShellWindow::on_event(std::function<void(const WindowEvent&)> handler) {
  handlers_.push_back(std::move(handler));
}

}  // namespace tolm::shell

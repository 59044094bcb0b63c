#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/app.h"

// A GTK window holding one web view.
namespace tolm::shell {

class GtkShellWindow : public Window {
 public:
  // Builds the window (realized, mapped only when `spec.visible`) around `view`.
  GtkShellWindow(const WindowSpec& spec, WebKitWebView* view);
  // Maps the window, asking for the focus when `focus`.
  void map(bool focus);
  ~GtkShellWindow() override;

  const std::string& label() const override { return label_; }
  OpResult show() override;
  OpResult hide() override;
  OpResult unminimize() override;
  OpResult set_focus() override;
  OpResult set_focusable(bool on) override;
  OpResult set_skip_taskbar(bool on) override;
  OpResult set_content_protected(bool on) override;
  OpResult set_ignore_cursor_events(bool on) override;
  OpResult set_always_on_top(bool on) override;
  OpResult set_title(std::string_view title) override;
  OpResult set_size(Size physical) override;
  OpResult set_position(Position physical) override;
  OpResult start_dragging() override;
  OpResult close() override;
  OpResult destroy() override;
  Result<bool> is_visible() const override;
  Result<Size> inner_size() const override;
  Result<Size> outer_size() const override;
  Result<Position> outer_position() const override;
  Result<Position> inner_position() const override;
  double scale_factor() const override;
  Result<std::vector<Part>> shown_parts() const override;
  void on_event(std::function<void(const WindowEvent&)> handler) override;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }
  // The whole page's opacity, 0..1, laid over what the page paints.
  OpResult set_opacity(double opacity);
  // Called by the owner when the widget goes; handlers hear `Destroyed`.
  void set_on_destroyed(std::function<void()> fn) { on_destroyed_ = std::move(fn); }

  // Where the pages find a window's still picture on the app's own origin.
  static constexpr std::string_view kBackdropPath = "/.backdrop/";
  // The still picture as a BMP file when `path` names this window's; nothing otherwise.
  std::optional<std::string> backdrop_file(std::string_view path) const;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_property(GtkWidget*, GdkEventProperty*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_composited_changed(GdkScreen*, gpointer self);
  // A transparent window's page on an opaque ground while no compositing manager runs: the
  // window's still picture when it has one (each pixel where it lay on the screen), else black.
  void paint_opaque(bool on);
  // The still picture as the window's own background, beneath the page, while `on`.
  void lay_still_beneath(bool on);
  // Where the still picture's corner lies in the page's own pixels now.
  Position backdrop_offset() const;
  void fire(const WindowEvent& e);
  // Shows, raises and asks for the focus with the X server's time of now.
  void present_now();
  // The desktop (workspace) the user is on, and the one the window is on, as the window manager
  // says; nothing where it keeps no desktops, or has not placed the window.
  std::optional<std::uint32_t> current_desktop() const;
  std::optional<std::uint32_t> window_desktop() const;
  // Asks the window manager to put the window on the desktop the user is on, when it is elsewhere.
  void to_current_desktop();
  void focus_changed(bool in);
  // Whether the X server's input focus is in this window; nothing when the server cannot say.
  std::optional<bool> holds_input_focus() const;
  void write_initial_state();
  // The empty input shape while the window ignores the pointer, else none.
  void apply_input_shape();
  // Once mapped, moves the window where `set_position` asked when the window manager put it
  // elsewhere.
  void keep_asked_place();
  // The window that has the keyboard now, as the window manager names it; none when unknown.
  unsigned long keyboard_window() const;
  // This window's X id; None when it has none.
  unsigned long own_xid() const;
  // Hands the keyboard to the window `set_focus` took it from, while this window holds it.
  void give_keyboard_back();
  // Ends a window move whose button came up before the window manager took the move on; moves
  // the window with the pointer itself where the window manager does not (`grip_`).
  void watch_move();
  // _NET_WM_WINDOW_TYPE as GDK wrote it, with the type that keeps the window above a full-screen
  // one in front while it is kept above.
  void write_window_types();
  void write_focus_protocols();

  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkScreen* screen_ = nullptr;              // followed for compositing changes when transparent
  WebKitUserStyleSheet* ground_ = nullptr;   // added while painting on an opaque ground
  cairo_surface_t* still_ground_ = nullptr;  // the still beneath the page, while on that ground
  std::shared_ptr<const Backdrop> backdrop_;
  std::string backdrop_path_;
  bool destroyed_ = false;
  bool skip_taskbar_ = false;
  bool above_ = false;
  bool focused_ = false;  // as last reported to handlers
  bool ignores_cursor_ = false;
  unsigned long focus_return_ = 0;       // the window `set_focus` took the keyboard from
  std::optional<Position> place_asked_;  // by `set_position`, until the window is mapped
  bool above_full_screen_ = false;
  std::vector<unsigned long> types_;  // _NET_WM_WINDOW_TYPE as GDK wrote it
  // While the program moves the window itself: the pointer's place in it, logical pixels.
  std::optional<Position> grip_;
  std::optional<Position> pressed_at_;  // the last primary press in the page, on the screen
  // The desktop `show` moved the window to, until the window manager says it is there.
  std::optional<std::uint32_t> desktop_asked_;
  Position ground_offset_;                // the still picture's offset in the ground now drawn
  guint move_watch_ = 0;                  // the timer of watch_move
  std::vector<unsigned long> protocols_;  // WM_PROTOCOLS as GDK wrote them
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
  std::function<void()> on_destroyed_;
};

}  // namespace tolm::shell

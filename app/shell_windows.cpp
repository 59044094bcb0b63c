/*
 * Implements the window seam over the shared shell slot. Each call loads the shell, finds the
 * window by label and forwards to it, the setters going through apply with a small lambda per
 * window call. With no shell, lookups answer null, empty or nullopt; creation, the tray and
 * clipboard reads answer an error; and event hooks register nothing.
 */
#include "app/shell_windows.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tolm::app {

using shell::Window;
using shell::WindowEvent;
using shell::WindowEventKind;

// Null both before the shell starts and when no window has this label; exists and every event hook
// rely on this.
shell::Window* ShellWindows::find(std::string_view label) const {
  auto* app = shell();
  return app ? app->window(label) : nullptr;
}

std::vector<std::string> ShellWindows::labels() {
  auto* app = shell();
  return app ? app->window_labels() : std::vector<std::string>{};
}

bool ShellWindows::exists(std::string_view label) {
  return find(label) != nullptr;
}

OpResult ShellWindows::show(std::string_view label) {
  return apply(label, [](Window& w) { return w.show(); });
}

OpResult ShellWindows::hide(std::string_view label) {
  return apply(label, [](Window& w) { return w.hide(); });
}

OpResult ShellWindows::unminimize(std::string_view label) {
  return apply(label, [](Window& w) { return w.unminimize(); });
}

OpResult ShellWindows::focus(std::string_view label) {
  return apply(label, [](Window& w) { return w.set_focus(); });
}

// An absent window answers false rather than an error.
std::expected<bool, std::string> ShellWindows::is_visible(std::string_view label) {
  Window* w = find(label);
  return w ? w->is_visible() : false;
}

// Gives nullopt both for an absent window and for a position that cannot be read; the shell's
// error text is dropped.
std::optional<Position> ShellWindows::inner_position(std::string_view label) {
  Window* w = find(label);
  if (!w) return std::nullopt;
  auto at = w->inner_position();
  return at ? std::optional<Position>(*at) : std::nullopt;
}

OpResult ShellWindows::set_focusable(std::string_view label, bool on) {
  return apply(label, [on](Window& w) { return w.set_focusable(on); });
}

OpResult ShellWindows::set_skip_taskbar(std::string_view label, bool on) {
  return apply(label, [on](Window& w) { return w.set_skip_taskbar(on); });
}

OpResult ShellWindows::set_keep_above(std::string_view label, bool on) {
  // Keeping above maps onto the shell's always-on-top.
  return apply(label, [on](Window& w) { return w.set_always_on_top(on); });
}

OpResult ShellWindows::set_click_through(std::string_view label, bool on) {
  return apply(label, [on](Window& w) { return w.set_ignore_cursor_events(on); });
}

OpResult ShellWindows::set_content_protected(std::string_view label, bool on) {
  return apply(label, [on](Window& w) { return w.set_content_protected(on); });
}

OpResult ShellWindows::set_title(std::string_view label, std::string_view title) {
  return apply(label, [title](Window& w) { return w.set_title(title); });
}

// The handler runs only for close requests that carry a prevent_close slot, and returning true
// keeps the window open. Without the window nothing is attached, so a hook set before the window
// exists never fires.
void ShellWindows::on_close_requested(std::string_view label, std::function<bool()> handler) {
  Window* w = find(label);
  if (!w) return;
  w->on_event([handler = std::move(handler)](const WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested && e.prevent_close && handler())
      *e.prevent_close = true;
  });
}

void ShellWindows::on_focus_changed(std::string_view label, std::function<void(bool)> handler) {
  Window* w = find(label);
  if (!w) return;
  // Each event has one kind, so it calls the handler at most once, with true on gaining focus and
  // false on losing it.
  w->on_event([handler = std::move(handler)](const WindowEvent& e) {
    if (e.kind == WindowEventKind::Focused) handler(true);
    if (e.kind == WindowEventKind::Unfocused) handler(false);
  });
}

void ShellWindows::on_page_gone(std::string_view label, std::function<void()> handler) {
  Window* w = find(label);
  if (!w) return;
  // Both kinds call the handler, so it may run twice for one window, once for each event.
  w->on_event([handler = std::move(handler)](const WindowEvent& e) {
    if (e.kind == WindowEventKind::PageGone || e.kind == WindowEventKind::Destroyed) handler();
  });
}

// Reports only success or the shell's error; callers find the new window by its label afterwards.
OpResult ShellWindows::create(const web::config::WindowConfig& record) {
  auto* app = shell();
  if (!app) return std::unexpected(std::string("the shell has not started"));
  auto made = app->create_window(shell::window_spec(record));
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

std::optional<Monitor> ShellWindows::primary_monitor() {
  auto* app = shell();
  return app ? app->primary_monitor() : std::nullopt;
}

OpResult ShellWindows::add_tray(TraySpec spec) {
  auto* app = shell();
  if (!app) return std::unexpected(std::string("the shell has not started"));
  return app->add_tray(std::move(spec));
}

// Without a shell, done is still called once with an error, so a caller waiting on it is not left
// hanging.
void ShellWindows::read_clipboard_text(ClipboardDone done) {
  auto* app = shell();
  if (!app) {
    done(std::unexpected(std::string("the shell has not started")));
    return;
  }
  app->read_clipboard_text(std::move(done));
}

void ShellWindows::quit(int code) {
  // The process ends here whether or not the shell took the request.
  if (auto* app = shell()) app->quit(code);
  // Nothing runs yet that would need an orderly end.
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors and does not flush streams, which is why
  // every output stream is flushed just before.
  std::_Exit(code);
}

}  // namespace tolm::app

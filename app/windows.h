#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "web/config.h"

namespace tolm::app {

using shell::ClipboardDone;
using shell::ClipboardText;
using shell::Monitor;
using shell::OpResult;
using shell::Position;
using shell::TraySpec;

// The windows as command bodies, set-up and the window, tray and hotkey handlers reach them,
// each by its label (`main`, `overlay`, `region`). Main thread only, like the GTK calls behind
// it: synchronous commands, set-up and those handlers already run there; code on other threads
// posts through `shell::post_to_main`.
//
// A label without a live window is skipped: its operations do nothing and succeed, `is_visible`
// answers false and no handler is attached. Callers that must tell the cases apart ask `exists`.
class Windows {
 public:
  virtual ~Windows() = default;

  // The live windows' labels, sorted.
  virtual std::vector<std::string> labels() = 0;
  virtual bool exists(std::string_view label) = 0;

  virtual OpResult show(std::string_view label) = 0;
  virtual OpResult hide(std::string_view label) = 0;
  virtual OpResult unminimize(std::string_view label) = 0;
  // Raises the window and gives it the keyboard focus.
  virtual OpResult focus(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
  // Where the window's client area begins on the screen, physical pixels; nothing without it.
  virtual std::optional<Position> inner_position(std::string_view label) = 0;
  // Whether the window may take the keyboard focus.
  virtual OpResult set_focusable(std::string_view label, bool on) = 0;
  virtual OpResult set_skip_taskbar(std::string_view label, bool on) = 0;
  virtual OpResult set_keep_above(std::string_view label, bool on) = 0;
  // While on, pointer input passes through to whatever lies below.
  virtual OpResult set_click_through(std::string_view label, bool on) = 0;
  // X11 cannot keep a window out of screen captures: the shell answers its error text.
  virtual OpResult set_content_protected(std::string_view label, bool on) = 0;
  virtual OpResult set_title(std::string_view label, std::string_view title) = 0;

  // `handler` runs when the user asks to close the window; answering true keeps it open.
  virtual void on_close_requested(std::string_view label, std::function<bool()> handler) = 0;
  // `handler` runs with true when the window gains the keyboard focus, false when it loses it.
  virtual void on_focus_changed(std::string_view label, std::function<void(bool)> handler) = 0;
  // `handler` runs when the window's page is gone: a reload starts, its web process ends, or
  // the window is destroyed.
  virtual void on_page_gone(std::string_view label, std::function<void()> handler) = 0;

  // Creates a window and its page from a record of the compiled configuration's shape (windows
  // made at run time fill in their own); the shell's error text when the label is taken.
  virtual OpResult create(const web::config::WindowConfig& record) = 0;

  // Nothing when no monitor can be read.
  virtual std::optional<Monitor> primary_monitor() = 0;

  // The notification-area icon and its menu, for the rest of the run.
  virtual OpResult add_tray(TraySpec spec) = 0;
  // `done` runs later, on the main thread, with the clipboard's text; nothing runs meanwhile
  // that would not run anyway (no nested main loop).
  virtual void read_clipboard_text(ClipboardDone done) = 0;

  // Ends the program with `code`. The real one never returns; a test fake records the call.
  virtual void quit(int code) = 0;
};

}  // namespace tolm::app

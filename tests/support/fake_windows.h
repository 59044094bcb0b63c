#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/windows.h"

namespace tolm::test {

// One operation that reached a window, as the fake logs it: `value` is "true"/"false" for flags,
// the text for a title, the page for a created window, the code for quit (label empty), else "".
struct WindowOp {
  std::string label;
  std::string operation;  // the seam's method name: "show", "set_keep_above", "create", ...
  std::string value;
  friend bool operator==(const WindowOp&, const WindowOp&) = default;
};

void PrintTo(const WindowOp& op, std::ostream* os);

// The window seam without a display. Keeps each window's state, logs every operation that
// reached a live window in order (queries are not logged; operations on a missing window are
// skipped, as the real ones are), and fails an operation on request.
class FakeWindows : public app::Windows {
 public:
  // What the fake keeps of a window.
  struct State {
    bool visible = true;
    bool focusable = true;
    bool skip_taskbar = false;
    bool keep_above = false;
    bool click_through = false;
    bool content_protected = false;
    std::string title;
    app::Position position;  // of the client area, physical pixels
    friend bool operator==(const State&, const State&) = default;
  };

  // The windows as the program starts: those of the compiled configuration, from their records.
  FakeWindows();

  // Test set-up (not logged).
  void add(std::string_view label, State state);
  void remove(std::string_view label);
  // Every later `operation` on `label` fails with `error`, logged all the same.
  void fail(std::string_view label, std::string_view operation, std::string error);
  void set_primary_monitor(std::optional<app::Monitor> monitor);
  // What the next clipboard reads answer; at first the clipboard holds no text.
  void set_clipboard(app::ClipboardText text);

  // What the window manager would do: runs the close handlers and closes the window unless one
  // keeps it; true when it was kept.
  bool request_close(std::string_view label);
  void change_focus(std::string_view label, bool focused);
  // The page of `label` goes (a reload, say): runs its page-gone handlers.
  void lose_page(std::string_view label);

  std::optional<State> state(std::string_view label) const;
  // The record a window was created from; its texts live as long as the fake.
  std::optional<web::config::WindowConfig> created(std::string_view label) const;
  std::vector<WindowOp> log() const;
  void clear_log();
  std::optional<int> quit_code() const;
  // The tray as it was added (logged as ("", "add_tray", tooltip); `fail("", "add_tray", ...)`
  // refuses it).
  std::optional<app::TraySpec> tray() const;

  std::vector<std::string> labels() override;
  bool exists(std::string_view label) override;
  app::OpResult show(std::string_view label) override;
  app::OpResult hide(std::string_view label) override;
  app::OpResult unminimize(std::string_view label) override;
  app::OpResult focus(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;
  std::optional<app::Position> inner_position(std::string_view label) override;
  app::OpResult set_focusable(std::string_view label, bool on) override;
  app::OpResult set_skip_taskbar(std::string_view label, bool on) override;
  app::OpResult set_keep_above(std::string_view label, bool on) override;
  app::OpResult set_click_through(std::string_view label, bool on) override;
  app::OpResult set_content_protected(std::string_view label, bool on) override;
  app::OpResult set_title(std::string_view label, std::string_view title) override;
  void on_close_requested(std::string_view label, std::function<bool()> handler) override;
  void on_focus_changed(std::string_view label, std::function<void(bool)> handler) override;
  void on_page_gone(std::string_view label, std::function<void()> handler) override;
  app::OpResult create(const web::config::WindowConfig& record) override;
  std::optional<app::Monitor> primary_monitor() override;
  app::OpResult add_tray(app::TraySpec spec) override;
  void read_clipboard_text(app::ClipboardDone done) override;
  void quit(int code) override;

 private:
  struct Live {
    State state;
    std::vector<std::function<bool()>> on_close;
    std::vector<std::function<void(bool)>> on_focus;
    std::vector<std::function<void()>> on_page_gone;
  };
  // Logs `operation` and, unless it is set to fail, changes the window with `change`; success
  // without a log entry when there is no such window.
  app::OpResult apply(std::string_view label, std::string_view operation, std::string value,
                      const std::function<void(State&)>& change);
  std::string_view keep(std::string_view text);

  mutable std::mutex mu_;
  std::map<std::string, Live, std::less<>> windows_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::map<std::string, web::config::WindowConfig, std::less<>> created_;
  std::deque<std::string> texts_;  // owns the texts of `created_`
  std::vector<WindowOp> log_;
  std::optional<app::Monitor> monitor_ = app::Monitor{{0, 0}, {1280, 1024}, 1.0};
  std::optional<int> quit_code_;
  std::optional<app::TraySpec> tray_;
  app::ClipboardText clipboard_ = std::optional<std::string>();
};

}  // namespace tolm::test

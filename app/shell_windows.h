#pragma once

#include <atomic>

#include "app/windows.h"
#include "shell/app.h"

namespace tolm::app {

// The window seam over the running shell. Holds the shell's slot rather than the shell, so it
// exists before the shell starts: until the slot is filled there are no windows.
class ShellWindows : public Windows {
 public:
  explicit ShellWindows(const std::atomic<shell::App*>& app) : app_(app) {}

  std::vector<std::string> labels() override;
  bool exists(std::string_view label) override;
  OpResult show(std::string_view label) override;
  OpResult hide(std::string_view label) override;
  OpResult unminimize(std::string_view label) override;
  OpResult focus(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;
  std::optional<Position> inner_position(std::string_view label) override;
  OpResult set_focusable(std::string_view label, bool on) override;
  OpResult set_skip_taskbar(std::string_view label, bool on) override;
  OpResult set_keep_above(std::string_view label, bool on) override;
  OpResult set_click_through(std::string_view label, bool on) override;
  OpResult set_content_protected(std::string_view label, bool on) override;
  OpResult set_title(std::string_view label, std::string_view title) override;
  void on_close_requested(std::string_view label, std::function<bool()> handler) override;
  void on_focus_changed(std::string_view label, std::function<void(bool)> handler) override;
  void on_page_gone(std::string_view label, std::function<void()> handler) override;
  OpResult create(const web::config::WindowConfig& record) override;
  std::optional<Monitor> primary_monitor() override;
  OpResult add_tray(TraySpec spec) override;
  void read_clipboard_text(ClipboardDone done) override;
  [[noreturn]] void quit(int code) override;

 private:
  shell::App* shell() const { return app_.load(std::memory_order_acquire); }
  shell::Window* find(std::string_view label) const;
  // `op` on the window, or success when there is none.
  template <class Op>
  OpResult apply(std::string_view label, Op op) {
    shell::Window* w = find(label);
    return w ? op(*w) : OpResult{};
  }

  const std::atomic<shell::App*>& app_;
};

}  // namespace tolm::app

#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace tolm::test {

// A shell window without a display: logs each call as "name" or "name value", keeps its
// visibility, fails the calls it is told to, and fires window events on request.
class FakeShellWindow : public shell::Window {
 public:
  explicit FakeShellWindow(std::string label, bool visible = true)
      : label_(std::move(label)), visible_(visible) {}

  const std::string& label() const override { return label_; }
  shell::OpResult show() override;
  shell::OpResult hide() override;
  shell::OpResult unminimize() override { return op("unminimize"); }
  shell::OpResult set_focus() override { return op("set_focus"); }
  shell::OpResult set_focusable(bool on) override { return op("set_focusable", on); }
  shell::OpResult set_skip_taskbar(bool on) override { return op("set_skip_taskbar", on); }
  shell::OpResult set_content_protected(bool on) override {
    return op("set_content_protected", on);
  }
  shell::OpResult set_ignore_cursor_events(bool on) override {
    return op("set_ignore_cursor_events", on);
  }
  shell::OpResult set_always_on_top(bool on) override { return op("set_always_on_top", on); }
  shell::OpResult set_title(std::string_view title) override {
    return op("set_title " + std::string(title));
  }
  shell::OpResult set_size(shell::Size) override { return op("set_size"); }
  shell::OpResult set_position(shell::Position) override { return op("set_position"); }
  shell::OpResult start_dragging() override { return op("start_dragging"); }
  shell::OpResult close() override { return op("close"); }
  std::expected<bool, std::string> is_visible() const override { return visible_; }
  std::expected<shell::Size, std::string> inner_size() const override { return shell::Size{}; }
  std::expected<shell::Size, std::string> outer_size() const override { return shell::Size{}; }
  std::expected<shell::Position, std::string> outer_position() const override {
    return shell::Position{};
  }
  std::expected<shell::Position, std::string> inner_position() const override {
    return shell::Position{};
  }
  double scale_factor() const override { return 1.0; }
  void on_event(std::function<void(const shell::WindowEvent&)> handler) override {
    handlers_.push_back(std::move(handler));
  }

  // Every later call whose log entry starts with `name` fails with `error`.
  void fail(std::string name, std::string error) { failures_[std::move(name)] = std::move(error); }
  // Runs the handlers; for a close request, whether one of them kept the window.
  bool fire(shell::WindowEventKind kind);
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  shell::OpResult op(std::string entry);
  shell::OpResult op(std::string_view name, bool on);

  std::string label_;
  bool visible_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::vector<std::function<void(const shell::WindowEvent&)>> handlers_;
};

// The shell's application without a display: windows are `FakeShellWindow`s, events are
// recorded by name, created windows keep the `WindowSpec` they came from.
class FakeShell : public shell::App {
 public:
  FakeShellWindow& add(std::string label, bool visible = true);
  FakeShellWindow* fake(std::string_view label);
  void set_primary_monitor(std::optional<shell::Monitor> m) { monitor_ = m; }

  shell::Window* window(std::string_view label) override { return fake(label); }
  std::vector<std::string> window_labels() const override;
  std::expected<shell::Window*, std::string> create_window(const shell::WindowSpec& spec) override;
  std::optional<shell::Monitor> primary_monitor() const override { return monitor_; }
  shell::OpResult add_tray(shell::TraySpec) override { return {}; }
  void read_clipboard_text(shell::ClipboardDone done) override {
    done(std::optional<std::string>());
  }
  // No keyboard: hotkeys are the keyboard fake's (tests/support/fake_keyboard.h).
  shell::OpResult grab_hotkey(std::uint8_t, std::uint32_t, shell::HotkeyHandler) override {
    return std::unexpected(std::string("no keyboard"));
  }
  shell::OpResult ungrab_hotkeys() override { return {}; }
  std::expected<std::unique_ptr<shell::KeyReader>, std::string> open_key_reader() override {
    return std::unexpected(std::string("no keyboard"));
  }
  void emit(std::string_view event, const json::Json&) override { events.emplace_back(event); }
  void emit_to(std::string_view, std::string_view event, const json::Json&) override {
    events.emplace_back(event);
  }
  void post_to_main(std::move_only_function<void()> fn) override { fn(); }
  [[noreturn]] void quit(int) override { std::abort(); }
  [[noreturn]] void restart() override { std::abort(); }
  const std::filesystem::path& app_data_dir() const override { return dir_; }

  std::vector<std::string> events;
  std::vector<shell::WindowSpec> created;

 private:
  std::map<std::string, std::unique_ptr<FakeShellWindow>, std::less<>> windows_;
  std::optional<shell::Monitor> monitor_;
  std::filesystem::path dir_;
};

}  // namespace tolm::test

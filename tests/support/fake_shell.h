#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "tests/support/recording_sink.h"

namespace tolm::test {

// One operation that reached a window, as the fake logs it: `operation` is the shell's method
// name ("show", "set_always_on_top", ...; "create" for a made window, "add_tray" and "quit" with
// an empty label); `value` is "true"/"false" for flags, the text for a title, the page for a
// created window, the tooltip for the tray, the code for quit, else "".
struct WindowOp {
  std::string label;
  std::string operation;
  std::string value;
  friend bool operator==(const WindowOp&, const WindowOp&) = default;
};

void PrintTo(const WindowOp& op, std::ostream* os);

class FakeShell;

// A window of the fake shell: its operations are logged and change what the shell keeps of it.
class FakeShellWindow : public shell::Window {
 public:
  FakeShellWindow(FakeShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  shell::OpResult show() override;
  shell::OpResult hide() override;
  shell::OpResult unminimize() override;
  shell::OpResult set_focus() override;
  shell::OpResult set_focusable(bool on) override;
  shell::OpResult set_skip_taskbar(bool on) override;
  shell::OpResult set_content_protected(bool on) override;
  shell::OpResult set_ignore_cursor_events(bool on) override;
  shell::OpResult set_always_on_top(bool on) override;
  shell::OpResult set_title(std::string_view title) override;
  shell::OpResult set_size(shell::Size) override;
  shell::OpResult set_position(shell::Position) override;
  shell::OpResult start_dragging() override;
  shell::OpResult close() override;
  shell::OpResult destroy() override;
  Result<bool> is_visible() const override;
  Result<shell::Size> inner_size() const override { return shell::Size{}; }
  Result<shell::Size> outer_size() const override;
  Result<shell::Position> outer_position() const override;
  Result<shell::Position> inner_position() const override;
  double scale_factor() const override { return 1.0; }
  void on_event(std::function<void(const shell::WindowEvent&)> handler) override;

 private:
  FakeShell& shell_;
  std::string label_;
};

// The desktop shell without a display, the one fake of the platform.
// Windows: each window's state is kept, every operation that reached a live window is logged
// in order (queries are not), and an operation fails on request. Events are recorded.
// Keyboard: grabs are kept by (modifiers, key symbol) and can be refused like another program's;
// presses are delivered by hand; key readers are socket pairs that `type` feeds.
// The main thread: posted jobs run at once on the posting thread, or, after `hold_posts`, wait in
// a queue until `run_posted` runs them on the test's thread, as the main thread would.
class FakeShell : public shell::App {
 public:
  // What the fake keeps of a window.
  struct State {
    bool visible = true;
    bool focusable = true;
    bool skip_taskbar = false;
    bool keep_above = false;
    bool click_through = false;
    bool content_protected = false;
    std::string title = {};
    shell::Position position = {};  // of the client area, physical pixels
    shell::Size size = {};          // of the window with its frame; none unless a test sets one
    friend bool operator==(const State&, const State&) = default;
  };

  // The windows as the program starts: those of the compiled configuration, from their records.
  FakeShell();
  ~FakeShell() override;

  // Window set-up (not logged).
  void add(std::string_view label, State state);
  void remove(std::string_view label);
  // Every later `operation` on `label` fails with `error`, logged all the same.
  void fail(std::string_view label, std::string_view operation, std::string error);
  void set_primary_monitor(std::optional<shell::Monitor> monitor);
  // Whether a compositing manager runs; at first one does.
  void set_composited(bool on) { composited_ = on; }
  void set_tray_shown(bool on) { tray_shown_ = on; }
  // What the next clipboard reads answer; at first the clipboard holds no text.
  void set_clipboard(shell::ClipboardText text);

  // What the window manager would do: runs the close handlers and closes the window unless one
  // keeps it; true when it was kept.
  bool request_close(std::string_view label);
  void change_focus(std::string_view label, bool focused);
  // The page of `label` goes (a reload, say): runs its handlers.
  void lose_page(std::string_view label);
  // Runs the window's handlers with any other event.
  void fire(std::string_view label, shell::WindowEventKind kind);

  std::optional<State> state(std::string_view label) const;
  bool exists(std::string_view label) const { return state(label).has_value(); }
  // The WindowSpec a window was created from.
  std::optional<shell::WindowSpec> created(std::string_view label) const;
  std::vector<WindowOp> log() const;
  void clear_log();
  std::optional<int> quit_code() const;
  std::optional<shell::TraySpec> tray() const;
  RecordingSink& events() { return sink_; }

  // Another program holds this combination: grabbing it fails with `reason`.
  void take(std::uint8_t modifiers, std::uint32_t keysym, std::string reason);
  void release_taken() { taken_.clear(); }
  // Letting go fails with `reason` from now on.
  void fail_ungrab(std::string reason) { ungrab_error_ = std::move(reason); }
  // Readers cannot be opened from now on.
  void fail_readers(std::string reason);
  // The keyboard's layout changed and settled: runs what `on_keyboard_change` set.
  void change_keyboard() {
    if (keyboard_change_) keyboard_change_();
  }
  // The key with X key code `keycode` gives `keysym` unshifted from now on.
  void lay_out(unsigned keycode, std::uint32_t keysym) { layout_[keycode] = keysym; }
  // Runs the handler of a grabbed combination; false when it is not grabbed.
  bool press(std::uint8_t modifiers, std::uint32_t keysym, bool pressed);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> grabbed() const;
  // Sends one key event to every open reader.
  void type(const shell::KeyEvent& event);
  int readers_opened() const;
  // Waits until `count` readers were opened in all (events typed before are not seen).
  void wait_readers(int count);

  // The desktop binds shortcuts itself from now on (a Wayland session whose portal offers
  // them); binding them waits for `answer_desktop`.
  void offer_desktop_shortcuts() { desktop_offered_ = true; }
  // What the program asked the desktop for last (empty: it let them go), and how often it asked.
  std::vector<shell::DesktopShortcut> desktop_asked() const { return desktop_asked_; }
  int desktop_requests() const { return desktop_requests_; }
  // The desktop's answer to the last request: each id with the trigger it bound.
  void answer_desktop(Result<std::vector<std::pair<std::string, std::string>>> granted);
  // A press or release of a shortcut the desktop bound; false when none is bound.
  bool press_desktop(const std::string& id, bool pressed);

  // Posted jobs wait from now on.
  void hold_posts();
  // Runs the posted jobs waiting now, in order; how many ran.
  int run_posted();
  // Waits until at least `count` jobs wait (no time limit: the test's own decides).
  void wait_posted(std::size_t count);

  shell::Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  Result<shell::Window*> create_window(const shell::WindowSpec& spec) override;
  std::optional<shell::Monitor> primary_monitor() const override;
  bool composited() const override { return composited_; }
  bool tray_shown() const override { return tray_shown_; }
  shell::OpResult add_tray(shell::TraySpec spec) override;
  void read_clipboard_text(shell::ClipboardDone done) override;
  shell::OpResult grab_hotkey(std::uint8_t modifiers, std::uint32_t keysym,
                              shell::HotkeyHandler handler) override;
  shell::OpResult ungrab_hotkeys() override;
  void on_keyboard_change(std::function<void()> fn) override { keyboard_change_ = std::move(fn); }
  std::uint32_t layout_keysym(unsigned keycode) override {
    auto it = layout_.find(keycode);
    return it == layout_.end() ? 0 : it->second;
  }
  Result<std::unique_ptr<shell::KeyReader>> open_key_reader() override;
  bool desktop_shortcuts() override { return desktop_offered_; }
  void bind_desktop_shortcuts(std::vector<shell::DesktopShortcut> shortcuts,
                              shell::DesktopShortcutsBound bound,
                              shell::DesktopShortcutKey key) override;
  void emit(std::string_view event, const json::Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json::Json& payload) override;
  void post_to_main(std::move_only_function<void()> fn) override;
  void quit(int code) override;
  [[noreturn]] void restart() override { std::abort(); }
  const std::filesystem::path& app_data_dir() const override { return dir_; }

 private:
  friend class FakeShellWindow;
  struct Live {
    State state;
    std::unique_ptr<FakeShellWindow> window;
    std::vector<std::function<void(const shell::WindowEvent&)>> handlers;
  };
  // Logs `operation` and, unless it is set to fail, changes the window with `change`.
  shell::OpResult apply(std::string_view label, std::string_view operation, std::string value,
                        const std::function<void(State&)>& change);
  std::optional<std::string> failure(std::string_view label, std::string_view operation) const;
  // Runs the window's handlers with `event` outside the lock.
  void deliver(std::string_view label, shell::WindowEvent event);

  mutable std::mutex mu_;
  std::map<std::string, Live, std::less<>> windows_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::map<std::string, shell::WindowSpec, std::less<>> created_;
  std::vector<WindowOp> log_;
  std::optional<shell::Monitor> monitor_ = shell::Monitor{{0, 0}, {1280, 1024}, 1.0};
  std::optional<int> quit_code_;
  std::optional<shell::TraySpec> tray_;
  shell::ClipboardText clipboard_ = std::optional<std::string>();
  RecordingSink sink_;
  std::filesystem::path dir_;

  std::map<std::pair<std::uint8_t, std::uint32_t>, shell::HotkeyHandler> grabs_;
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::string> taken_;
  std::optional<std::string> ungrab_error_;
  std::map<unsigned, std::uint32_t> layout_;

  bool desktop_offered_ = false;
  std::vector<shell::DesktopShortcut> desktop_asked_;
  int desktop_requests_ = 0;
  shell::DesktopShortcutsBound desktop_bound_;
  shell::DesktopShortcutKey desktop_key_;

  // Readers and posts are reached from other threads.
  mutable std::mutex keys_mu_;
  std::condition_variable keys_cv_;
  std::optional<std::string> reader_error_;
  std::vector<int> writers_;  // write ends of the open readers' socket pairs
  int opened_ = 0;
  bool hold_posts_ = false;
  std::function<void()> keyboard_change_;
  bool composited_ = true;
  bool tray_shown_ = true;
  std::deque<std::move_only_function<void()>> posted_;
};

}  // namespace tolm::test

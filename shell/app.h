#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "shell/invoke.h"
#include "shell/updater.h"
#include "web/config.h"

// The desktop shell as the program sees it: one running application with windows addressed by
// label, events to the pages, and the main-thread queue. Everything GTK/WebKit happens on the
// main thread; `post_to_main` is the one way in from other threads.
namespace tolm::shell {

class App;

// A window property that can be changed at run time. Each operation answers nothing or the
// shell's error text; callers that drop failures simply ignore the value.
using OpResult = Result<>;

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  int x = 0;
  int y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A monitor's whole rectangle (not its work area) in physical pixels, and its scale factor.
struct Monitor {
  Position position;
  Size size;
  double scale = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// What a window reports to a handler attached with `Window::on_event`.
// PageGone: the page shown so far is gone, as a new load starts (a reload) or its web process
// ended. Hidden: a shown window was hidden; Shown: a hidden one was shown; Minimized: the window
// manager iconified it.
enum class WindowEventKind {
  CloseRequested,
  Moved,
  Resized,
  Focused,
  Unfocused,
  Destroyed,
  PageGone,
  Hidden,
  Shown,
  Minimized
};

struct WindowEvent {
  WindowEventKind kind;
  Position position;  // Moved: outer position, physical pixels
  Size size;          // Resized: inner size, physical pixels
  // CloseRequested: set to true to keep the window (the main window hides instead).
  bool* prevent_close = nullptr;
};

// A window's page keeps its own rectangle (the overlay saves it): where its window went, {x, y}
// and {width, height}, to that window only.
inline constexpr EventSpec kWindowMoved{"window-moved", Payload::Record, Reach::OneWindow};
inline constexpr EventSpec kWindowResized{"window-resized", Payload::Record, Reach::OneWindow};

// A live window. Owned by the shell; valid on the main thread until its `Destroyed` event.
// Sizes and positions are physical pixels, converted with the window's scale factor.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual OpResult show() = 0;
  virtual OpResult hide() = 0;
  virtual OpResult unminimize() = 0;
  virtual OpResult set_focus() = 0;
  virtual OpResult set_focusable(bool on) = 0;
  virtual OpResult set_skip_taskbar(bool on) = 0;
  // X11 has no capture exclusion: answers an error text, never reports success.
  virtual OpResult set_content_protected(bool on) = 0;
  // Click-through: an empty input shape when on; an error text where the desktop keeps sending
  // clicks to the window all the same (some Wayland desktops).
  virtual OpResult set_ignore_cursor_events(bool on) = 0;
  virtual OpResult set_always_on_top(bool on) = 0;
  virtual OpResult set_title(std::string_view title) = 0;
  virtual OpResult set_size(Size physical) = 0;
  virtual OpResult set_position(Position physical) = 0;
  virtual OpResult start_dragging() = 0;
  // Asks the window to close, as its close button does: a `CloseRequested` handler may keep it;
  // otherwise it is destroyed and its `Destroyed` event follows.
  virtual OpResult close() = 0;
  // Destroys the window at once, asking no one: its `Destroyed` event is heard before this
  // returns, and its label is free again.
  virtual OpResult destroy() = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<Size> inner_size() const = 0;
  virtual Result<Size> outer_size() const = 0;
  virtual Result<Position> outer_position() const = 0;
  virtual Result<Position> inner_position() const = 0;
  virtual double scale_factor() const = 0;
  // The parts of the screen the window shows, frame included: its rectangle less what other
  // windows above it cover, where the window system says; else the whole rectangle.
  struct Part {
    Position at;
    Size size;
    friend bool operator==(const Part&, const Part&) = default;
  };
  virtual Result<std::vector<Part>> shown_parts() const {
    auto at = outer_position();
    auto size = outer_size();
    if (!at || !size) return std::vector<Part>{};
    return std::vector<Part>{{*at, *size}};
  }

  // Handlers run on the main thread in the order they were attached.
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;
};

// A still picture of the screen under a transparent window, shown beneath its page while no
// compositing manager draws what lies behind the window (it would lie on black): 32-bit pixels
// (blue, green, red, unused), rows top-down, one per physical pixel of the screen from `at` (its
// top-left corner on the root window). Each pixel is drawn where it lay on the screen, wherever
// the window manager puts the window.
struct Backdrop {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Position at;
};

// Properties of a window created at run time (the region picker); the configured windows
// (`main`, `overlay`) are created by the shell at start.
struct WindowSpec {
  std::string label;
  std::string url = "index.html";  // a path inside the embedded page, "#view" allowed
  std::string title;
  int width = 800;                           // logical pixels
  int height = 600;                          // logical pixels
  std::optional<int> min_width, min_height;  // logical pixels
  std::optional<int> x, y;  // logical pixels; unset: centred when `center`, else placed by the WM
  bool center = false;
  bool resizable = true;
  bool transparent = false;
  // A transparent window whose page paints only opaque pixels and takes its translucency from
  // the view's opacity (`set_opacity`): it can be drawn in software like the opaque windows.
  bool opaque_page = false;
  // Draws in a web process of its own instead of joining the other windows' one.
  bool own_process = false;
  bool decorations = true;
  bool always_on_top = false;
  // Floats over the other windows also where a window manager tiles (typed as a utility window).
  bool floating = false;
  // Kept above also while another program's full-screen window is active (KWin stacks that one
  // over keep-above windows); only while `always_on_top`.
  bool above_full_screen = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool shadow = true;
  bool content_protected = false;
  std::shared_ptr<const Backdrop> backdrop;  // transparent windows only
};

// The properties of a window described by a record of the compiled configuration.
inline WindowSpec window_spec(const web::config::WindowConfig& c) {
  WindowSpec s;
  s.label = c.label;
  s.url = c.url;
  s.title = c.title;
  s.width = c.width;
  s.height = c.height;
  s.min_width = c.min_width;
  s.min_height = c.min_height;
  s.x = c.x;
  s.y = c.y;
  s.center = c.center;
  s.resizable = c.resizable;
  s.transparent = c.transparent;
  // The overlay's card fills its window, and the page sets the card's opacity on the view.
  s.opaque_page = c.label == "overlay";
  // The overlay is what the user reads during an interview: it draws on a thread of its own, so
  // the main window's work (its answer, History, an import, a confirmation) never holds a frame.
  s.own_process = c.label == "overlay";
  s.decorations = c.decorations;
  s.always_on_top = c.always_on_top;
  // A window kept above the others floats over them: the overlay and the region picker.
  s.floating = c.always_on_top;
  // The overlay is read during a full-screen call.
  s.above_full_screen = c.label == "overlay";
  s.skip_taskbar = c.skip_taskbar;
  s.visible = c.visible;
  s.focus = c.focus;
  s.focusable = c.focusable;
  s.shadow = c.shadow;
  s.content_protected = c.content_protected;
  return s;
}

// The clipboard's text as its owner handed it over (any bytes, unchecked); nothing when the
// clipboard holds no text.
using ClipboardText = Result<std::optional<std::string>>;
using ClipboardDone = std::move_only_function<void(ClipboardText)>;

struct TrayItem {
  std::string id;
  std::string text;
};

// The notification-area icon with its menu.
struct TraySpec {
  std::string tooltip;
  std::span<const std::uint8_t> icon_rgba;  // square, 8-bit RGBA rows; empty: no icon
  int icon_size = 0;                        // its side in pixels
  std::vector<TrayItem> items;              // in menu order
  std::function<void(std::string_view id)> on_menu;
  std::function<void()> on_activate;  // the left button released on the icon
};

// Modifier bits of a key combination and of a key event.
inline constexpr std::uint8_t kModCtrl = 1;
inline constexpr std::uint8_t kModShift = 2;
inline constexpr std::uint8_t kModAlt = 4;
inline constexpr std::uint8_t kModSuper = 8;

// One key going down or up anywhere on the desktop: its key symbol as the keyboard's first
// level shows it (a letter in lower case), and the modifiers held at that moment.
struct KeyEvent {
  bool press = false;
  std::uint32_t keysym = 0;
  std::uint8_t modifiers = 0;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Every key event of the desktop, also those of keys that another program has grabbed, through
// a display connection of the reader's own. Used on one thread at a time.
class KeyReader {
 public:
  virtual ~KeyReader() = default;
  // Readable when events wait.
  virtual int fd() const = 0;
  // Hands every waiting event to `each`, in order, without blocking.
  virtual void read(const std::function<void(const KeyEvent&)>& each) = 0;
};

// Called on the main thread with true for a press of a grabbed combination, false for its
// release.
using HotkeyHandler = std::function<void(bool pressed)>;

// A shortcut asked of the desktop itself (its GlobalShortcuts portal): `id` names it, the
// desktop shows `description`, and the combination wanted (modifier bits, key symbol) goes as
// its preferred trigger.
struct DesktopShortcut {
  std::string id;
  std::string description;
  std::uint8_t modifiers = 0;
  std::uint32_t keysym = 0;
  friend bool operator==(const DesktopShortcut&, const DesktopShortcut&) = default;
};
// What the desktop bound: (id, its trigger as the desktop describes it; empty: none).
using DesktopShortcutsBound =
    std::function<void(Result<std::vector<std::pair<std::string, std::string>>>)>;
// A press (true) or release (false) of a bound shortcut.
using DesktopShortcutKey = std::function<void(const std::string& id, bool pressed)>;

// The running application. Lives on the main thread from the event loop's start to process end;
// only `post_to_main`, `emit`, `emit_to`, `quit` and `restart` may be called from other threads.
class App : public EventSink {
 public:
  ~App() override = default;

  // The window with this label, or nullptr. Main thread only.
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Creates a window and its page; an error text when the label is taken or creation fails.
  virtual Result<Window*> create_window(const WindowSpec& spec) = 0;
  // The primary monitor, else the one holding the desktop's origin; nothing when no monitor can
  // be read. Main thread only.
  virtual std::optional<Monitor> primary_monitor() const = 0;
  // Whether a compositing manager draws the screen, so that transparent windows show what lies
  // behind them. Main thread only.
  virtual bool composited() const = 0;
  // Puts the icon in the notification area for the rest of the run. A desktop without a tray
  // host is no failure (one line on standard error says so). Main thread only.
  virtual OpResult add_tray(TraySpec spec) = 0;
  // Whether a tray host shows the icon now, so that the user has its menu. Main thread only.
  virtual bool tray_shown() const = 0;
  // Asks for the clipboard's text without waiting for it: `done` runs later on the main thread.
  // Main thread only.
  virtual void read_clipboard_text(ClipboardDone done) = 0;

  // Global hotkeys: the combination (modifier bits, key symbol) is taken for this program
  // whatever window has the focus. A key held down gives one press and one release. The key is
  // the one that types the symbol on the active layout, with Shift or the like where only such
  // a level has it. An error text when another program holds it, when this program already does,
  // or when the keyboard has no such key; a keymap without a Control key (a virtual keyboard's,
  // standing in for a moment) keeps the combination for the next change instead. Main thread.
  virtual OpResult grab_hotkey(std::uint8_t modifiers, std::uint32_t keysym,
                               HotkeyHandler handler) = 0;
  // Lets every grabbed combination go and drops their handlers. Main thread only.
  virtual OpResult ungrab_hotkeys() = 0;
  // Runs `fn` on the main thread once the keyboard has settled after a change that can move key
  // symbols to other keys (another layout, another of its groups made active); `fn` then grabs
  // the combinations again. Until one is set the shell moves its grabs itself. Main thread only.
  virtual void on_keyboard_change(std::function<void()> fn) = 0;
  // The key symbol that the key with this X key code gives unshifted in the keyboard's active
  // group now; 0 when it gives none or no X display is open. Main thread only.
  virtual std::uint32_t layout_keysym(unsigned keycode) = 0;
  // A reader of the desktop's key events, or the reason there is none. Any thread.
  virtual Result<std::unique_ptr<KeyReader>> open_key_reader() = 0;

  // Whether the desktop binds the program's shortcuts itself (a Wayland session whose portal
  // offers global shortcuts, where grabs reach only the X11 windows). Main thread only.
  virtual bool desktop_shortcuts() = 0;
  // Asks the desktop to bind `shortcuts` in place of those it bound for the program before, in
  // the one session the program keeps with it (none: lets them all go, and the session ends).
  // `bound` runs on the main thread when the desktop has answered (it may ask the user first),
  // with the keys it really holds where it can be asked, and again when the user changes them
  // there; `key` for each press and release. Main thread only.
  virtual void bind_desktop_shortcuts(std::vector<DesktopShortcut> shortcuts,
                                      DesktopShortcutsBound bound, DesktopShortcutKey key) = 0;

  // Events to the pages. Any thread; events keep their order per sending thread.
  void emit(std::string_view event, const json::Json& payload) override = 0;
  void emit_to(std::string_view label, std::string_view event,
               const json::Json& payload) override = 0;

  // Runs `fn` on the main thread, after everything posted before it.
  virtual void post_to_main(std::move_only_function<void()> fn) = 0;

  // End the process with `code` after flushing standard streams. Any thread. The real one never
  // returns; the test fake records the call instead.
  virtual void quit(int code) = 0;
  // Starts a new copy of this executable (single-instance lock released first), then ends.
  [[noreturn]] virtual void restart() = 0;

  // The app-data folder (created 0700 at start), shared by the web data of all windows.
  virtual const std::filesystem::path& app_data_dir() const = 0;
};

// The set-up hook: once, on the main thread, after `main` and `overlay` exist. It answers the
// handler of the program's own commands (names without "plugin:"; an empty one: every such call
// answers "Command {} not found"), which serves the pages from then on. An error ends the process
// with "Failed to setup app: {}".
using SetupHook = std::function<Result<InvokeHandler>(App&)>;

// Called on the main thread of the running copy when a second copy starts; the default shows,
// unminimizes and focuses `main`.
using SecondInstanceHook =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

struct ShellOptions {
  // Allowed plug-in commands that the shell has no body for (for example the updater); when it
  // returns false the call answers the shell's "not supported on this platform" text.
  InvokeHandler plugin_handler;
  SetupHook setup;
  SecondInstanceHook on_second_instance;
  // Runs once when the process is about to end through `App::quit` or `App::restart`, on the
  // thread that asked; the process ends when it returns.
  std::function<void()> before_exit;
  // Where "plugin:updater|check" looks for releases and the key their packages must be signed
  // with; an empty endpoint answers every updater command "not supported on this platform".
  updater::Settings updater;
  // The folder of the web processes' request filter; empty: found from the executable's folder.
  std::filesystem::path web_extensions_dir;
  // The command line, argv[0] first: handed to the running copy by a second start; a restart
  // runs argv[0] alone.
  std::vector<std::string> args;
};

// The process entry's shell part: single instance, configuration, windows, set-up hook and the
// event loop. Returns only with a process exit code before the loop runs (second copy: 0, fatal
// start-up errors: non-zero); afterwards the process ends through `App::quit`.
int run(ShellOptions options);

// The same queue as `App::post_to_main`, for code without an `App` at hand. Jobs posted before
// the loop runs wait for it.
void post_to_main(std::move_only_function<void()> fn);

}  // namespace tolm::shell

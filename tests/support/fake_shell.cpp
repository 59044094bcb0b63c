/*
 * Fakes the desktop shell for tests. Window objects forward each operation to `apply`, which under
 * `mu_` logs it, returns a failure if one is set for that label and operation, and otherwise edits
 * the kept `State`. Window events go through `deliver`, which copies the handler list under the
 * lock and calls it outside, so handlers may call back into the shell. Closing and destroying fire
 * their events before the window's record, and with it its `FakeShellWindow`, is erased. Hotkey
 * grabs, key readers over socket pairs and posted jobs use the separate `keys_mu_`; posts run at
 * once unless `hold_posts` made them queue.
 */
#include "tests/support/fake_shell.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "web/config.h"

namespace tolm::test {

namespace {

std::string flag(bool on) {
  return on ? "true" : "false";
}

// Starts a window from its spec: `always_on_top` becomes `keep_above`, click-through always starts
// off, and position and size stay zero for the caller to set.
FakeShell::State state_of(const shell::WindowSpec& s) {
  return {.visible = s.visible,
          .focusable = s.focusable,
          .skip_taskbar = s.skip_taskbar,
          .keep_above = s.always_on_top,
          .click_through = false,
          .content_protected = s.content_protected,
          .title = s.title};
}

// One end of a socket pair carrying `KeyEvent` records (a closed reader is no signal to the
// writer, unlike a pipe).
class SocketReader : public shell::KeyReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}
  ~SocketReader() override { ::close(fd_); }
  int fd() const override { return fd_; }
  // Reads one whole record per recv, since sequenced packets keep boundaries, until none is
  // queued.
  void read(const std::function<void(const shell::KeyEvent&)>& each) override {
    shell::KeyEvent ev;
    while (::recv(fd_, &ev, sizeof ev, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof ev)) each(ev);
  }

 private:
  int fd_;
};

}  // namespace

// Lets GoogleTest print a mismatched log entry as (label, operation, value).
void PrintTo(const WindowOp& op, std::ostream* os) {
  *os << "(" << op.label << ", " << op.operation << ", " << op.value << ")";
}

// Window operations.

shell::OpResult FakeShellWindow::show() {
  // Starts true so only a hidden-to-shown change fires Shown. Showing a visible window is logged
  // but silent, and a failed or gone window fires nothing because `done` is false.
  bool was_visible = true;
  auto done = shell_.apply(label_, "show", "", [&](FakeShell::State& s) {
    was_visible = s.visible;
    s.visible = true;
  });
  if (done && !was_visible) shell_.fire(label_, shell::WindowEventKind::Shown);
  return done;
}

shell::OpResult FakeShellWindow::hide() {
  // Starts false so hiding an already hidden window fires no Hidden event.
  bool was_visible = false;
  auto done = shell_.apply(label_, "hide", "", [&](FakeShell::State& s) {
    was_visible = s.visible;
    s.visible = false;
  });
  // As GTK's own: handlers hear of a shown window going out of sight.
  if (done && was_visible) shell_.fire(label_, shell::WindowEventKind::Hidden);
  return done;
}

shell::OpResult FakeShellWindow::unminimize() {
  return shell_.apply(label_, "unminimize", "", [](FakeShell::State&) {});
}

shell::OpResult FakeShellWindow::set_focus() {
  return shell_.apply(label_, "set_focus", "", [](FakeShell::State&) {});
}

shell::OpResult FakeShellWindow::set_focusable(bool on) {
  return shell_.apply(label_, "set_focusable", flag(on),
                      [on](FakeShell::State& s) { s.focusable = on; });
}

shell::OpResult FakeShellWindow::set_skip_taskbar(bool on) {
  return shell_.apply(label_, "set_skip_taskbar", flag(on),
                      [on](FakeShell::State& s) { s.skip_taskbar = on; });
}

shell::OpResult FakeShellWindow::set_content_protected(bool on) {
  return shell_.apply(label_, "set_content_protected", flag(on),
                      [on](FakeShell::State& s) { s.content_protected = on; });
}

shell::OpResult FakeShellWindow::set_ignore_cursor_events(bool on) {
  return shell_.apply(label_, "set_ignore_cursor_events", flag(on),
                      [on](FakeShell::State& s) { s.click_through = on; });
}

shell::OpResult FakeShellWindow::set_always_on_top(bool on) {
  return shell_.apply(label_, "set_always_on_top", flag(on),
                      [on](FakeShell::State& s) { s.keep_above = on; });
}

shell::OpResult FakeShellWindow::set_title(std::string_view title) {
  return shell_.apply(label_, "set_title", std::string(title),
                      [title](FakeShell::State& s) { s.title = std::string(title); });
}

// The size is logged but not stored; `outer_size` reports only a size a test put into the state.
shell::OpResult FakeShellWindow::set_size(shell::Size) {
  return shell_.apply(label_, "set_size", "", [](FakeShell::State&) {});
}

shell::OpResult FakeShellWindow::set_position(shell::Position at) {
  // Stored as given, with no monitor scaling, unlike the position set at creation.
  return shell_.apply(label_, "set_position", "", [at](FakeShell::State& s) { s.position = at; });
}

shell::OpResult FakeShellWindow::start_dragging() {
  return shell_.apply(label_, "start_dragging", "", [](FakeShell::State&) {});
}

shell::OpResult FakeShellWindow::close() {
  const std::string label = label_;  // this window may be gone after the request
  auto done = shell_.apply(label, "close", "", [](FakeShell::State&) {});
  // The request runs the close handlers and, unless one keeps the window, fires Destroyed and
  // removes it. The kept flag it returns is dropped, so a kept window still yields success here.
  if (done) shell_.request_close(label);
  return done;
}

shell::OpResult FakeShellWindow::destroy() {
  const std::string label = label_;  // this window is gone afterwards
  auto done = shell_.apply(label, "destroy", "", [](FakeShell::State&) {});
  if (done) {
    // Destroyed fires before removal because `deliver` finds the handlers through the window's
    // record, which `remove` erases.
    shell_.fire(label, shell::WindowEventKind::Destroyed);
    shell_.remove(label);
  }
  return done;
}

Result<bool> FakeShellWindow::is_visible() const {
  // A set failure is checked before the state, and a gone window reads as not visible rather than
  // as an error.
  if (auto f = shell_.failure(label_, "is_visible")) return tolm::fail(*f);
  auto s = shell_.state(label_);
  return s && s->visible;
}

Result<shell::Size> FakeShellWindow::outer_size() const {
  auto s = shell_.state(label_);
  // A gone window reports a zero size; no failure can be set for this query.
  return s ? s->size : shell::Size{};
}

Result<shell::Position> FakeShellWindow::outer_position() const {
  // The fake has no frame, so the outer position equals the client area's.
  return inner_position();
}

Result<shell::Position> FakeShellWindow::inner_position() const {
  if (auto f = shell_.failure(label_, "inner_position")) return tolm::fail(*f);
  auto s = shell_.state(label_);
  return s ? s->position : shell::Position{};
}

void FakeShellWindow::on_event(std::function<void(const shell::WindowEvent&)> handler) {
  // Takes the shell's lock directly, as a friend; a handler given to a gone window is dropped.
  std::lock_guard lock(shell_.mu_);
  if (auto it = shell_.windows_.find(label_); it != shell_.windows_.end())
    it->second.handlers.push_back(std::move(handler));
}

// Windows.

FakeShell::FakeShell() {
  // Only configured windows marked `create` exist at start, each in the state its spec gives.
  for (const auto& c : web::config::windows())
    if (c.create) add(c.label, state_of(shell::window_spec(c)));
}

FakeShell::~FakeShell() {
  for (int fd : writers_) ::close(fd);
}

void FakeShell::add(std::string_view label, State state) {
  std::lock_guard lock(mu_);
  // Re-adding a label replaces its state and drops its handlers but keeps the existing window
  // object, so pointers handed out earlier stay valid.
  Live& live = windows_[std::string(label)];
  live.state = std::move(state);
  live.handlers.clear();
  if (!live.window) live.window = std::make_unique<FakeShellWindow>(*this, std::string(label));
}

void FakeShell::remove(std::string_view label) {
  std::lock_guard lock(mu_);
  // Erasing destroys the window object the record owns, along with its handlers; `created_` keeps
  // its spec.
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void FakeShell::fail(std::string_view label, std::string_view operation, std::string error) {
  std::lock_guard lock(mu_);
  // Keyed by (label, operation), where the tray uses an empty label; setting the same pair again
  // replaces the error.
  failures_[{std::string(label), std::string(operation)}] = std::move(error);
}

std::optional<std::string> FakeShell::failure(std::string_view label,
                                              std::string_view operation) const {
  std::lock_guard lock(mu_);
  auto f = failures_.find({std::string(label), std::string(operation)});
  if (f == failures_.end()) return std::nullopt;
  return f->second;
}

void FakeShell::set_primary_monitor(std::optional<shell::Monitor> monitor) {
  std::lock_guard lock(mu_);
  monitor_ = monitor;
}

void FakeShell::set_clipboard(shell::ClipboardText text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(text);
}

void FakeShell::deliver(std::string_view label, shell::WindowEvent event) {
  // Copies the handlers under the lock and runs them afterwards, so a handler can call operations
  // that take `mu_` again; a handler added during delivery first hears the next event.
  std::vector<std::function<void(const shell::WindowEvent&)>> handlers;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    handlers = it->second.handlers;
  }
  for (auto& h : handlers) h(event);
}

bool FakeShell::request_close(std::string_view label) {
  {
    std::lock_guard lock(mu_);
    if (!windows_.contains(label)) return false;
  }
  // Every handler hears the request, as the shell's do.
  bool kept = false;
  // The event carries a pointer to `kept`. Any handler that sets it stops the close, and every
  // handler still runs.
  deliver(label, {shell::WindowEventKind::CloseRequested, {}, {}, &kept});
  if (!kept) {
    deliver(label, {shell::WindowEventKind::Destroyed, {}, {}, nullptr});
    remove(label);
  }
  return kept;
}

void FakeShell::change_focus(std::string_view label, bool focused) {
  fire(label, focused ? shell::WindowEventKind::Focused : shell::WindowEventKind::Unfocused);
}

void FakeShell::lose_page(std::string_view label) {
  fire(label, shell::WindowEventKind::PageGone);
}

void FakeShell::fire(std::string_view label, shell::WindowEventKind kind) {
  deliver(label, {kind, {}, {}, nullptr});
}

std::optional<FakeShell::State> FakeShell::state(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.state;
}

std::optional<shell::WindowSpec> FakeShell::created(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = created_.find(label);
  if (it == created_.end()) return std::nullopt;
  return it->second;
}

std::vector<WindowOp> FakeShell::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FakeShell::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::optional<int> FakeShell::quit_code() const {
  std::lock_guard lock(mu_);
  return quit_code_;
}

std::optional<shell::TraySpec> FakeShell::tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

shell::OpResult FakeShell::apply(std::string_view label, std::string_view operation,
                                 std::string value, const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  // A gone window fails without a log entry; a set failure is logged first and then returned
  // without changing the state.
  if (it == windows_.end()) return tolm::fail(fmt::format("window {} is gone", label));
  log_.push_back({std::string(label), std::string(operation), std::move(value)});
  if (auto f = failures_.find({std::string(label), std::string(operation)}); f != failures_.end())
    return tolm::fail(f->second);
  change(it->second.state);
  return {};
}

shell::Window* FakeShell::window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.window.get();
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

Result<shell::Window*> FakeShell::create_window(const shell::WindowSpec& spec) {
  {
    // The spec is recorded and the lock released before `primary_monitor`, `add` and `window` each
    // take `mu_` again. A failed or duplicate creation still leaves its "create" log entry.
    std::lock_guard lock(mu_);
    log_.push_back({spec.label, "create", spec.url});
    if (auto f = failures_.find({spec.label, "create"}); f != failures_.end())
      return tolm::fail(f->second);
    if (windows_.contains(spec.label))
      return tolm::fail(fmt::format("a window labelled {} already exists", spec.label));
    created_.insert_or_assign(spec.label, spec);
  }
  State state = state_of(spec);
  // Placed where asked, as a window manager without panels does.
  const auto monitor = primary_monitor();
  const double scale = monitor ? monitor->scale : 1.0;
  // Logical coordinates become physical ones. For example, x 100 and y 50 on a monitor of scale
  // 1.5 become {150, 75]; a missing coordinate counts as 0, and with no monitor the scale is 1.
  state.position = {int(std::lround(spec.x.value_or(0) * scale)),
                    int(std::lround(spec.y.value_or(0) * scale))};
  add(spec.label, std::move(state));
  return window(spec.label);
}

std::optional<shell::Monitor> FakeShell::primary_monitor() const {
  std::lock_guard lock(mu_);
  return monitor_;
}

shell::OpResult FakeShell::add_tray(shell::TraySpec spec) {
  std::lock_guard lock(mu_);
  log_.push_back({"", "add_tray", spec.tooltip});
  // Logged under an empty label; a failure set for ("", "add_tray") refuses it and leaves the
  // earlier tray in place.
  if (auto f = failures_.find({"", "add_tray"}); f != failures_.end()) return tolm::fail(f->second);
  tray_ = std::move(spec);
  return {};
}

void FakeShell::read_clipboard_text(shell::ClipboardDone done) {
  shell::ClipboardText text;
  {
    std::lock_guard lock(mu_);
    text = clipboard_;
  }
  // Answers synchronously, on the calling thread, after the lock is released.
  done(std::move(text));
}

void FakeShell::emit(std::string_view event, const json::Json& payload) {
  sink_.emit(event, payload);
}

void FakeShell::emit_to(std::string_view label, std::string_view event, const json::Json& payload) {
  sink_.emit_to(label, event, payload);
}

void FakeShell::quit(int code) {
  std::lock_guard lock(mu_);
  log_.push_back({"", "quit", std::to_string(code)});
  // Only records the code; nothing is stopped.
  quit_code_ = code;
}

// Keyboard.

shell::OpResult FakeShell::grab_hotkey(std::uint8_t modifiers, std::uint32_t keysym,
                                       shell::HotkeyHandler handler) {
  const auto key = std::pair(modifiers, keysym);
  // Another program's hold is checked first, so its reason wins over a duplicate of the fake's own
  // grab.
  if (auto it = taken_.find(key); it != taken_.end()) return tolm::fail(it->second);
  if (grabs_.contains(key)) return tolm::fail(std::string("HotKey already registered: own"));
  grabs_.emplace(key, std::move(handler));
  return {};
}

void FakeShell::bind_desktop_shortcuts(std::vector<shell::DesktopShortcut> shortcuts,
                                       shell::DesktopShortcutsBound bound,
                                       shell::DesktopShortcutKey key) {
  ++desktop_requests_;
  desktop_asked_ = std::move(shortcuts);
  desktop_bound_ = std::move(bound);
  // Each request counts and replaces the last one. An empty list drops the key handler, so
  // `press_desktop` returns false afterwards.
  desktop_key_ = desktop_asked_.empty() ? nullptr : std::move(key);
}

void FakeShell::answer_desktop(Result<std::vector<std::pair<std::string, std::string>>> granted) {
  // Answers through the last request's callback; nothing happens when none is held, and answering
  // again calls it again.
  if (desktop_bound_) desktop_bound_(std::move(granted));
}

bool FakeShell::press_desktop(const std::string& id, bool pressed) {
  if (!desktop_key_) return false;
  desktop_key_(id, pressed);
  return true;
}

shell::OpResult FakeShell::ungrab_hotkeys() {
  // With an error set, the grabs are kept.
  if (ungrab_error_) return tolm::fail(*ungrab_error_);
  grabs_.clear();
  return {};
}

Result<std::unique_ptr<shell::KeyReader>> FakeShell::open_key_reader() {
  std::lock_guard lk(keys_mu_);
  if (reader_error_) return tolm::fail(*reader_error_);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return tolm::fail(std::string(std::strerror(errno)));
  // The write end stays open until the fake is destroyed, and the raised count wakes
  // `wait_readers`.
  writers_.push_back(fds[1]);
  ++opened_;
  keys_cv_.notify_all();
  return std::make_unique<SocketReader>(fds[0]);
}

void FakeShell::take(std::uint8_t modifiers, std::uint32_t keysym, std::string reason) {
  taken_[{modifiers, keysym}] = std::move(reason);
}

void FakeShell::fail_readers(std::string reason) {
  std::lock_guard lk(keys_mu_);
  reader_error_ = std::move(reason);
}

bool FakeShell::press(std::uint8_t modifiers, std::uint32_t keysym, bool pressed) {
  auto it = grabs_.find({modifiers, keysym});
  if (it == grabs_.end()) return false;
  it->second(pressed);
  return true;
}

std::vector<std::pair<std::uint8_t, std::uint32_t>> FakeShell::grabbed() const {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
  for (const auto& [key, handler] : grabs_) out.push_back(key);
  return out;
}

void FakeShell::type(const shell::KeyEvent& event) {
  std::lock_guard lk(keys_mu_);
  // MSG_NOSIGNAL keeps a closed reader from raising SIGPIPE, and MSG_DONTWAIT keeps a full socket
  // from blocking; failures are ignored and that reader misses the event.
  for (int fd : writers_) (void)::send(fd, &event, sizeof event, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int FakeShell::readers_opened() const {
  std::lock_guard lk(keys_mu_);
  return opened_;
}

void FakeShell::wait_readers(int count) {
  std::unique_lock lk(keys_mu_);
  keys_cv_.wait(lk, [&] { return opened_ >= count; });
}

// The main thread.

void FakeShell::hold_posts() {
  std::lock_guard lk(keys_mu_);
  hold_posts_ = true;
}

void FakeShell::post_to_main(std::move_only_function<void()> fn) {
  {
    std::lock_guard lk(keys_mu_);
    // Nothing in this class clears `hold_posts_`, so once it is set every later post queues.
    if (hold_posts_) {
      posted_.push_back(std::move(fn));
      keys_cv_.notify_all();
      return;
    }
  }
  // Runs outside the lock, on the posting thread, so a job that posts again does not deadlock on
  // `keys_mu_`.
  fn();
}

int FakeShell::run_posted() {
  // Swapped out under the lock and run after it is released, because a job may post again; those
  // new jobs wait for the next call.
  std::deque<std::move_only_function<void()>> ready;
  {
    std::lock_guard lk(keys_mu_);
    ready.swap(posted_);
  }
  for (auto& fn : ready) fn();
  return static_cast<int>(ready.size());
}

void FakeShell::wait_posted(std::size_t count) {
  std::unique_lock lk(keys_mu_);
  // Counts only jobs still queued, so it returns at once when enough wait, and its count starts
  // again from zero after `run_posted` empties the queue.
  keys_cv_.wait(lk, [&] { return posted_.size() >= count; });
}

}  // namespace tolm::test

/*
 * Stands in for the window seam in tests, keeping a map from label to each live window's state and
 * its close, focus and page-gone handlers, all behind one mutex. Most changes go through apply,
 * which logs the operation, checks the scripted failures keyed by (label, operation) and only then
 * changes the state. create, add_tray and quit log on their own. request_close, lose_page and
 * change_focus copy the handlers under the lock and run them after releasing it, so a handler may
 * call back into the fake without deadlocking on the non-recursive mutex.
 */
#include "tests/support/fake_windows.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace tolm::test {

namespace {

// Gives boolean setters their log value, so tests compare against the text "true" or "false".
std::string flag(bool on) {
  return on ? "true" : "false";
}

// Builds the starting state from a configuration record: always_on_top becomes keep_above,
// click_through always starts false, and position keeps its default until create places the
// window.
FakeWindows::State state_of(const web::config::WindowConfig& c) {
  return {.visible = c.visible,
          .focusable = c.focusable,
          .skip_taskbar = c.skip_taskbar,
          .keep_above = c.always_on_top,
          .click_through = false,
          .content_protected = c.content_protected,
          .title = std::string(c.title)};
}

}  // namespace

// Prints an op as (label, operation, value) when an assertion on the log fails.
void PrintTo(const WindowOp& op, std::ostream* os) {
  *os << "(" << op.label << ", " << op.operation << ", " << op.value << ")";
}

// Runs before any other thread can see the fake, so it takes no lock. Seeded windows get no
// position, no created record and no log entry, so created() answers nullopt for them.
FakeWindows::FakeWindows() {
  for (const auto& c : web::config::windows())
    if (c.create) windows_[std::string(c.label)].state = state_of(c);
}

void FakeWindows::add(std::string_view label, State state) {
  std::lock_guard lock(mu_);
  // Replaces any window already under this label, handlers included.
  windows_[std::string(label)] = Live{std::move(state), {}, {}, {}};
}

void FakeWindows::remove(std::string_view label) {
  std::lock_guard lock(mu_);
  // A missing label is ignored; the window's handlers go with it.
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void FakeWindows::fail(std::string_view label, std::string_view operation, std::string error) {
  std::lock_guard lock(mu_);
  // A second call for the same pair overwrites the error. The label "" targets add_tray.
  failures_[{std::string(label), std::string(operation)}] = std::move(error);
}

void FakeWindows::set_primary_monitor(std::optional<app::Monitor> monitor) {
  std::lock_guard lock(mu_);
  monitor_ = monitor;
}

bool FakeWindows::request_close(std::string_view label) {
  std::vector<std::function<bool()>> handlers;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    handlers = it->second.on_close;
  }
  // Every handler hears the request, as the shell's do.
  bool kept = false;
  // h() is evaluated before kept, so every handler runs even after one has kept the window; with
  // no handlers the window closes and false comes back.
  for (auto& h : handlers) kept = h() || kept;
  // Runs outside the locked scope because remove takes the mutex itself.
  if (!kept) remove(label);
  return kept;
}

void FakeWindows::lose_page(std::string_view label) {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    handlers = it->second.on_page_gone;
  }
  for (auto& h : handlers) h();
}

// Only notifies the handlers; no field of the window's State changes.
void FakeWindows::change_focus(std::string_view label, bool focused) {
  std::vector<std::function<void(bool)>> handlers;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    handlers = it->second.on_focus;
  }
  for (auto& h : handlers) h(focused);
}

void FakeWindows::set_clipboard(app::ClipboardText text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(text);
}

std::optional<app::TraySpec> FakeWindows::tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

// The call is logged before the failure check, so a refused tray still appears in the log while
// tray_ keeps its previous value.
app::OpResult FakeWindows::add_tray(app::TraySpec spec) {
  std::lock_guard lock(mu_);
  log_.push_back({"", "add_tray", spec.tooltip});
  if (auto f = failures_.find({"", "add_tray"}); f != failures_.end())
    return std::unexpected(f->second);
  tray_ = std::move(spec);
  return {};
}

// The callback runs synchronously on the caller's thread, after the lock is released.
void FakeWindows::read_clipboard_text(app::ClipboardDone done) {
  app::ClipboardText text;
  {
    std::lock_guard lock(mu_);
    text = clipboard_;
  }
  done(std::move(text));
}

std::optional<FakeWindows::State> FakeWindows::state(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.state;
}

std::optional<web::config::WindowConfig> FakeWindows::created(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = created_.find(label);
  if (it == created_.end()) return std::nullopt;
  return it->second;
}

std::vector<WindowOp> FakeWindows::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FakeWindows::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::optional<int> FakeWindows::quit_code() const {
  std::lock_guard lock(mu_);
  return quit_code_;
}

// windows_ is an ordered map, so the labels come back sorted.
std::vector<std::string> FakeWindows::labels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

bool FakeWindows::exists(std::string_view label) {
  std::lock_guard lock(mu_);
  return windows_.contains(label);
}

// A missing window returns success with no log entry. Otherwise the entry is written before the
// failure check, so a failing call is logged as well. change runs under the lock and must not call
// back into the fake.
app::OpResult FakeWindows::apply(std::string_view label, std::string_view operation,
                                 std::string value, const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return {};
  log_.push_back({std::string(label), std::string(operation), std::move(value)});
  if (auto f = failures_.find({std::string(label), std::string(operation)}); f != failures_.end())
    return std::unexpected(f->second);
  change(it->second.state);
  return {};
}

app::OpResult FakeWindows::show(std::string_view label) {
  return apply(label, "show", "", [](State& s) { s.visible = true; });
}

app::OpResult FakeWindows::hide(std::string_view label) {
  return apply(label, "hide", "", [](State& s) { s.visible = false; });
}

app::OpResult FakeWindows::unminimize(std::string_view label) {
  // Logged only, because State has no field for minimised or focused.
  return apply(label, "unminimize", "", [](State&) {});
}

app::OpResult FakeWindows::focus(std::string_view label) {
  return apply(label, "focus", "", [](State&) {});
}

// Neither logged nor able to fail for a missing window, which reads as not visible. The failure
// key here is "is_visible".
std::expected<bool, std::string> FakeWindows::is_visible(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  if (auto f = failures_.find({std::string(label), "is_visible"}); f != failures_.end())
    return std::unexpected(f->second);
  return it->second.state.visible;
}

std::optional<app::Position> FakeWindows::inner_position(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.state.position;
}

app::OpResult FakeWindows::set_focusable(std::string_view label, bool on) {
  return apply(label, "set_focusable", flag(on), [on](State& s) { s.focusable = on; });
}

app::OpResult FakeWindows::set_skip_taskbar(std::string_view label, bool on) {
  return apply(label, "set_skip_taskbar", flag(on), [on](State& s) { s.skip_taskbar = on; });
}

app::OpResult FakeWindows::set_keep_above(std::string_view label, bool on) {
  return apply(label, "set_keep_above", flag(on), [on](State& s) { s.keep_above = on; });
}

app::OpResult FakeWindows::set_click_through(std::string_view label, bool on) {
  return apply(label, "set_click_through", flag(on), [on](State& s) { s.click_through = on; });
}

app::OpResult FakeWindows::set_content_protected(std::string_view label, bool on) {
  return apply(label, "set_content_protected", flag(on),
               [on](State& s) { s.content_protected = on; });
}

app::OpResult FakeWindows::set_title(std::string_view label, std::string_view title) {
  // The lambda holds a view of the caller's title. That is enough because apply calls it before
  // returning.
  return apply(label, "set_title", std::string(title),
               [title](State& s) { s.title = std::string(title); });
}

// A handler registered for a missing window is dropped without any error.
void FakeWindows::on_close_requested(std::string_view label, std::function<bool()> handler) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(label); it != windows_.end())
    it->second.on_close.push_back(std::move(handler));
}

void FakeWindows::on_focus_changed(std::string_view label, std::function<void(bool)> handler) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(label); it != windows_.end())
    it->second.on_focus.push_back(std::move(handler));
}

void FakeWindows::on_page_gone(std::string_view label, std::function<void()> handler) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(label); it != windows_.end())
    it->second.on_page_gone.push_back(std::move(handler));
}

// A deque never moves its elements when it grows, so views returned here stay valid for the fake's
// lifetime.
std::string_view FakeWindows::keep(std::string_view text) {
  return texts_.emplace_back(text);
}

app::OpResult FakeWindows::create(const web::config::WindowConfig& record) {
  std::lock_guard lock(mu_);
  std::string label(record.label);
  log_.push_back({label, "create", std::string(record.url)});
  if (auto f = failures_.find({label, "create"}); f != failures_.end())
    return std::unexpected(f->second);
  // The duplicate check comes after logging, so a refused create is still logged.
  if (windows_.contains(label))
    return std::unexpected(fmt::format("a window labelled {} already exists", label));
  windows_[label].state = state_of(record);
  // Placed where asked, as a window manager without panels does.
  const double scale = monitor_ ? monitor_->scale : 1.0;
  windows_[label].state.position = {int(std::lround(record.x.value_or(0) * scale)),
                                    int(std::lround(record.y.value_or(0) * scale))};
  // The copy's views are repointed at owned texts, so created() stays valid after the caller's
  // record is gone.
  web::config::WindowConfig kept = record;
  kept.label = keep(record.label);
  kept.url = keep(record.url);
  kept.title = keep(record.title);
  // insert_or_assign means a window removed and created again reports its latest record.
  created_.insert_or_assign(label, kept);
  return {};
}

std::optional<app::Monitor> FakeWindows::primary_monitor() {
  std::lock_guard lock(mu_);
  return monitor_;
}

// Cannot be made to fail. A later call overwrites the code.
void FakeWindows::quit(int code) {
  std::lock_guard lock(mu_);
  log_.push_back({"", "quit", std::to_string(code)});
  quit_code_ = code;
}

}  // namespace tolm::test

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assist/answer_state.h"
#include "base/event_sink.h"
#include "base/locks.h"
#include "session/listening_state.h"
#include "shell/app.h"

namespace tolm::app {

// What the screen showed when the region picker last opened without a compositing manager:
// the picker shows it under its veil, and its selection is cut from it. `at` is the picture's
// top-left corner on the root window (physical pixels).
struct RegionStill {
  std::shared_ptr<const shell::Backdrop> picture;
  shell::Position at;
};

// The one record of the native side's live state, built by set-up: the listening
// side's, the answer side's (with the store), and what the hotkeys and the region picker keep.
struct AppState : session::ListeningState, assist::AnswerState {
  PlainMutex<std::map<std::string, std::string>> hotkeys;
  PlainMutex<std::string> hotkey_errors;
  // Where the region picker's client area began on the screen when last seen (physical
  // pixels): the picker reports its selection relative to it.
  PlainMutex<std::optional<std::pair<std::int64_t, std::int64_t>>> region_origin;
  PlainMutex<std::shared_ptr<const RegionStill>> region_still;
  // The control window's status as the overlay shows it; null until the control window sets it.
  PlainMutex<json::Json> overlay_status;
};

// Addresses of outside services that tests point at servers of their own; empty: the built-in
// one. The program itself never sets them.
struct Endpoints {
  std::string cloud_transcription;  // base address of the cloud transcription provider
};

// The running application as commands, the tray and the hotkeys reach it: the desktop shell (the
// one way to the platform) and the one `AppState`. Set-up makes it with the state it built; until
// `bind` (tests may leave it unbound) there are no windows, events are dropped as no page
// listens, and posted jobs run at once as no main loop runs.
class Application {
 public:
  // `state` is never null.
  // Sets up the HTTP library on the calling thread, before any task of the application can start
  // a transfer.
  explicit Application(std::shared_ptr<AppState> state = std::make_shared<AppState>(),
                       Endpoints endpoints = {});
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void bind(shell::App& app) { app_.store(&app, std::memory_order_release); }
  // Nothing before `bind`.
  shell::App* shell() const { return app_.load(std::memory_order_acquire); }
  // The live window with this label, or nullptr. Main thread only.
  shell::Window* window(std::string_view label) const;

  EventSink& events();
  // Runs `fn` on the main thread after everything posted before it. Any thread.
  void post_to_main(std::move_only_function<void()> fn);

  AppState& state() const { return *state_; }
  // For work that outlives its caller (a task, a detached job).
  const std::shared_ptr<AppState>& shared_state() const { return state_; }

  const Endpoints& endpoints() const { return endpoints_; }

  // Runs `fn` on the main thread once the program is up: set-up has run and the pages of `main`
  // and `overlay` have each called a command (a page registers its event listeners before its
  // first call, so what `fn` sends reaches them). At once when it is up already. Any thread.
  void when_up(std::move_only_function<void()> fn);
  // What `when_up` waits for. Main thread.
  void set_up_done();
  void page_called(std::string_view window);

 private:
  class Dropped : public EventSink {
   public:
    void emit(std::string_view, const json::Json&) override {}
    void emit_to(std::string_view, std::string_view, const json::Json&) override {}
  };

  std::atomic<shell::App*> app_{nullptr};
  Dropped dropped_;
  const std::shared_ptr<AppState> state_;
  const Endpoints endpoints_;
  // Main thread only.
  void run_if_up();
  bool set_up_ = false;
  std::set<std::string, std::less<>> pages_;
  std::vector<std::move_only_function<void()>> waiting_;
};

}  // namespace tolm::app

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "assist/answer_state.h"
#include "base/event_sink.h"
#include "base/locks.h"
#include "session/listening_state.h"

namespace tolm::app {

class Keyboard;
class Windows;

// The one record of the native side's live state, built and registered by set-up: the listening
// side's, the answer side's (with the store), and what the hotkeys and the region picker keep.
struct AppState : session::ListeningState, assist::AnswerState {
  PlainMutex<std::map<std::string, std::string>> hotkeys;
  PlainMutex<std::string> hotkey_errors;
  // Where the region picker's client area began on the screen when last seen (physical
  // pixels): the picker reports its selection relative to it.
  PlainMutex<std::optional<std::pair<std::int64_t, std::int64_t>>> region_origin;
};

// Where the running application keeps its managed state. Empty until set-up registers one; a
// second registration keeps the first.
class StateRegistry {
 public:
  // False (and `state` dropped) when a state is already registered.
  bool manage(std::shared_ptr<AppState> state);
  // Nothing before registration.
  std::shared_ptr<AppState> try_state() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
};

// What commands and set-up use of the running application. The desktop shell provides the real
// one; tests provide their own.
// Addresses of outside services that tests point at servers of their own; empty: the built-in
// one. The program itself never sets them.
struct Endpoints {
  std::string cloud_transcription;  // base address of the cloud transcription provider
};

class Application {
 public:
  virtual ~Application() = default;
  virtual StateRegistry& states() = 0;
  virtual EventSink& events() = 0;
  // Main thread only (see app/windows.h).
  virtual Windows& windows() = 0;
  // Runs `fn` on the main thread after everything posted before it. Any thread.
  virtual void post_to_main(std::move_only_function<void()> fn) = 0;
  // The global-shortcut service and key feed; nothing where there is no desktop keyboard.
  virtual Keyboard* keyboard() { return nullptr; }
  virtual const Endpoints& endpoints() const {
    static const Endpoints built_in;
    return built_in;
  }
};

}  // namespace tolm::app

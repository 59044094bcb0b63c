#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.h"

namespace tolm::app {

using shell::HotkeyHandler;
using shell::KeyEvent;
using shell::KeyReader;

// The desktop's keyboard as the hotkeys use it: the global-shortcut service (grabs whatever
// window has the focus) and the feed of every key event that forced hotkeys read.
class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // Main thread only; see `shell::App::grab_hotkey`.
  virtual shell::OpResult grab(std::uint8_t modifiers, std::uint32_t keysym,
                               HotkeyHandler handler) = 0;
  virtual shell::OpResult ungrab_all() = 0;
  // Any thread.
  virtual std::expected<std::unique_ptr<KeyReader>, std::string> open_reader() = 0;
  // Runs `fn` on the main thread after everything posted before it. Any thread.
  virtual void post_to_main(std::move_only_function<void()> fn) = 0;
};

}  // namespace tolm::app

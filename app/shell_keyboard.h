#pragma once

#include <atomic>

#include "app/keyboard.h"
#include "shell/app.h"

namespace tolm::app {

// The keyboard seam over the running shell, through the shell's slot like `ShellWindows`:
// until the slot is filled, grabs and readers answer an error and posts are dropped.
class ShellKeyboard : public Keyboard {
 public:
  explicit ShellKeyboard(const std::atomic<shell::App*>& app) : app_(app) {}

  shell::OpResult grab(std::uint8_t modifiers, std::uint32_t keysym,
                       HotkeyHandler handler) override;
  shell::OpResult ungrab_all() override;
  std::expected<std::unique_ptr<KeyReader>, std::string> open_reader() override;
  void post_to_main(std::move_only_function<void()> fn) override;

 private:
  shell::App* shell() const { return app_.load(std::memory_order_acquire); }
  const std::atomic<shell::App*>& app_;
};

}  // namespace tolm::app

/*
 * Forwards each Keyboard call to the shell in the shared slot, loading the slot once per call.
 * With the slot empty, grabs and readers fail with one fixed message, ungrabbing reports success,
 * and posted functions are dropped without running.
 */
#include "app/shell_keyboard.h"

#include <utility>

namespace tolm::app {

namespace {
const std::string kNoShell = "the desktop shell is not running";
}

shell::OpResult ShellKeyboard::grab(std::uint8_t modifiers, std::uint32_t keysym,
                                    HotkeyHandler handler) {
  if (auto* app = shell()) return app->grab_hotkey(modifiers, keysym, std::move(handler));
  return std::unexpected(kNoShell);
}

shell::OpResult ShellKeyboard::ungrab_all() {
  if (auto* app = shell()) return app->ungrab_hotkeys();
  return {};
}

std::expected<std::unique_ptr<KeyReader>, std::string> ShellKeyboard::open_reader() {
  if (auto* app = shell()) return app->open_key_reader();
  return std::unexpected(kNoShell);
}

void ShellKeyboard::post_to_main(std::move_only_function<void()> fn) {
  if (auto* app = shell()) app->post_to_main(std::move(fn));
}

}  // namespace tolm::app

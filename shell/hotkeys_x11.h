#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/app.h"

struct _GdkKeymap;

// Global hotkeys as passive key grabs on the root window of GDK's own display connection, and
// the desktop's raw key events (XInput2) through a connection of the reader's own.
namespace tolm::shell {

class X11Hotkeys {
 public:
  X11Hotkeys() = default;
  ~X11Hotkeys();
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  // Main thread only.
  OpResult grab(std::uint8_t modifiers, std::uint32_t keysym, HotkeyHandler handler);
  OpResult ungrab_all();

  // From the display's event filter: whether a key event on the root window was one of ours.
  bool deliver(int type, unsigned keycode, unsigned state);

 private:
  struct Grab {
    unsigned keycode = 0;  // 0 while the keyboard has no key for the symbol
    unsigned mask = 0;
    std::uint8_t modifiers = 0;
    std::uint32_t keysym = 0;
    HotkeyHandler handler;
  };
  struct Down {
    unsigned keycode = 0;
    HotkeyHandler handler;
  };
  bool ready();
  void read_modifiers();
  // The keyboard's layout changed: grab each combination again at its key's new code.
  void regrab();
  void release(const std::vector<Grab>& grabs);
  // Grabs `g`'s combination at its key's current code; on failure `g` holds no grab.
  OpResult take(Grab& g);

  bool ready_ = false;
  _GdkKeymap* keymap_ = nullptr;
  unsigned long keys_changed_ = 0;
  unsigned mod_masks_[4] = {};  // ctrl, shift, alt, super
  std::vector<unsigned> lock_variants_;
  std::vector<Grab> grabs_;
  std::vector<Down> down_;  // presses delivered whose release is due
};

// "ctrl+shift+space": the modifiers and the key symbol's X name, lower case.
std::string describe_hotkey(std::uint8_t modifiers, std::uint32_t keysym);

Result<std::unique_ptr<KeyReader>> open_x11_key_reader();

// Before any other X call of the process: connections then may be used from several threads.
void init_x11_threads();

}  // namespace tolm::shell

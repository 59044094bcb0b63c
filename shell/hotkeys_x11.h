#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "shell/app.h"

struct _GdkKeymap;
struct _XkbDesc;

// Global hotkeys as passive key grabs on the root window of GDK's own display connection, and
// the desktop's raw key events (XInput2) through a connection of the reader's own. A grab holds
// the key that shows the combination's symbol in the keyboard's active group.
namespace tolm::shell {

class X11Hotkeys {
 public:
  X11Hotkeys() = default;
  ~X11Hotkeys();
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  // Main thread only.
  OpResult grab(std::uint8_t modifiers, std::uint32_t keysym, HotkeyHandler handler);
  // The combinations are let go of at the end of this main-loop turn; one grabbed again before
  // then stays held throughout.
  OpResult ungrab_all();
  // Called once the keyboard settles after a layout or group change; without it the grabs
  // are moved here.
  void on_keyboard_change(std::function<void()> fn) { on_change_ = std::move(fn); }

  // From the display's event filter: whether a key event on the root window was one of ours.
  bool deliver(int type, unsigned keycode, unsigned state);
  // From the same filter: the keyboard's active group may have changed.
  void group_changed(int group);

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
  // The modifiers, the lock variants and the keyboard's map and active group, as they are now.
  void read_keyboard();
  // A layout or group change: waits for the keyboard to settle (one change brings several
  // notices), then hands over or moves the grabs.
  void keyboard_changed();
  // Grabs each combination again at its key's new code.
  void regrab();
  // A key code and a modifier mask with one lock variant: one X grab.
  using Key = std::pair<unsigned, unsigned>;
  // Each of `grabs`' combinations with each lock variant.
  std::vector<Key> held_keys(const std::vector<Grab>& grabs) const;
  void release(const std::vector<Key>& keys);
  // Lets go of what ungrab_all left held and was not grabbed again since.
  void retire();
  // Grabs `g`'s combination at its key's current code; on failure `g` holds no grab.
  OpResult take(Grab& g);

  bool ready_ = false;
  _GdkKeymap* keymap_ = nullptr;
  unsigned long keys_changed_ = 0;
  int xkb_event_ = -1;  // the XKB extension's event code; -1 without it
  _XkbDesc* xkb_ = nullptr;
  int group_ = 0;        // the active group the grabs were taken in
  unsigned settle_ = 0;  // the pending settle timer
  std::function<void()> on_change_;
  unsigned mod_masks_[4] = {};  // ctrl, shift, alt, super
  std::vector<unsigned> lock_variants_;
  std::vector<Grab> grabs_;
  std::vector<Down> down_;     // presses delivered whose release is due
  std::vector<Key> retiring_;  // what retire() lets go of
  unsigned retire_ = 0;        // the pending retire() source
};

// "ctrl+shift+space": the modifiers and the key symbol's X name, lower case.
std::string describe_hotkey(std::uint8_t modifiers, std::uint32_t keysym);

// The key symbol the key gives without Shift in the keyboard's active group on GDK's display;
// 0 for none.
std::uint32_t unshifted_keysym(unsigned keycode);

Result<std::unique_ptr<KeyReader>> open_x11_key_reader();

// Before any other X call of the process: connections then may be used from several threads.
void init_x11_threads();

}  // namespace tolm::shell

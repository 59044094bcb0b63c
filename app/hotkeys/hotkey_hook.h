#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/hotkeys/hotkeys.h"
#include "shell/app.h"

// Forced hotkeys: the bound combinations recognised in the desktop's raw key events, on a
// thread of its own, so that they fire even while another program holds their grab. On X11
// the events are only read: a key that another program grabbed still reaches it as well.
namespace tolm::app {

using shell::KeyEvent;
using shell::KeyReader;

// Key codes as the bindings know them (letters and digits as their upper-case characters,
// F1 = 0x70, ...), modifiers as shell::kMod* bits.
struct HookBinding {
  std::string action;
  std::uint16_t key = 0;
  std::uint8_t modifiers = 0;
  // The global-shortcut service holds this combination and delivers it itself.
  bool via_service = false;
  friend bool operator==(const HookBinding&, const HookBinding&) = default;
};

// The key code of a main-key token ("a", "f05", "space", ...); exact lower-case words only.
std::optional<std::uint16_t> hook_key_code(std::string_view token);
// Nothing when the text leaves no main key.
std::optional<HookBinding> parse_hook_binding(std::string_view action,
                                              std::string_view combination);
// Walks `map` in action order; texts without a key give no binding.
std::vector<HookBinding> parse_hook_bindings(const HotkeyMap& map);

// The key code of an X key symbol as the keyboard's first level shows it; the modifier keys
// give the codes that `is_hook_modifier_key` knows.
std::optional<std::uint16_t> hook_key_of_keysym(std::uint32_t keysym);
bool is_hook_modifier_key(std::uint16_t key);

struct HookKey {
  bool press = false;
  std::uint16_t key = 0;
  std::uint8_t modifiers = 0;
};

struct HookPost {
  std::string action;
  bool pressed = false;
  friend bool operator==(const HookPost&, const HookPost&) = default;
};

// What the hook makes of one key event. `consumed` marks a key the hook took for itself
// (where the desktop allows, no other program sees it).
struct HookDecision {
  bool consumed = false;
  std::optional<HookPost> post;
};

// `held` lists the keys whose press was taken and whose release is still due; it belongs to
// the caller (the hook thread).
HookDecision judge_hook_key(const std::vector<HookBinding>& bindings,
                            std::vector<std::uint16_t>& held, const HookKey& key);

// The bindings in force and the reader thread. Configuration runs on one thread (the main
// thread); the reader thread only loads the bindings and posts.
class KeyboardHook {
 public:
  using OpenReader = std::function<Result<std::unique_ptr<KeyReader>>()>;
  // Runs on the reader thread for each decided post; must not block.
  using Post = std::function<void(HookPost)>;

  KeyboardHook() = default;
  KeyboardHook(const KeyboardHook&) = delete;
  KeyboardHook& operator=(const KeyboardHook&) = delete;
  ~KeyboardHook();  // stops the thread

  // Replaces the bindings, then starts the thread (when enabled and not yet running) or stops
  // it (when disabled). A stopped thread's held keys are gone with it; answers whether one of
  // them was a held push-to-talk.
  bool configure(std::vector<HookBinding> bindings, bool enabled, OpenReader open, Post post);

  bool running() const;
  std::shared_ptr<const std::vector<HookBinding>> bindings() const {
    return bindings_.load(std::memory_order_acquire);
  }

 private:
  struct Run;
  static void thread_body(std::shared_ptr<Run> run, KeyboardHook* hook);
  bool stop_locked(std::unique_lock<std::mutex>& lk);

  std::atomic<std::shared_ptr<const std::vector<HookBinding>>> bindings_{
      std::make_shared<const std::vector<HookBinding>>()};
  mutable std::mutex mu_;
  std::shared_ptr<Run> run_;  // the current thread's control block; empty when none runs
  std::thread thread_;
};

// The program's hook over `app`: bindings from `map`, marked where the service holds the
// combination (`grabbed`; nothing keeps the last set given). A started thread posts to the
// `app` it started with. Stopping it while it held push-to-talk releases push-to-talk. Main
// thread.
void configure_keyboard_hook(Application& app, const HotkeyMap& map, bool enabled,
                             std::optional<std::vector<Combination>> grabbed = std::nullopt);
// The program's hook, for inspection.
KeyboardHook& program_keyboard_hook();

}  // namespace tolm::app

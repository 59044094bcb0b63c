/*
 * Turns hotkey texts into key-code bindings and watches raw key events for them on a reader
 * thread. The main thread calls configure, which publishes the bindings through an atomic shared
 * pointer and starts or stops the thread. The thread judges each event against the current
 * bindings with its own held-key list and hands posts to a callback. Stopping wakes it through an
 * eventfd, joins it, and checks whether a held key was push-to-talk.
 */
#include "app/hotkeys/hotkey_hook.h"

#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "app/hotkeys/hotkey_actions.h"
#include "app/hotkeys/key_names.h"
#include "base/log.h"

namespace tolm::app {

namespace {

// Modifier key codes in the bindings' numbering, as hook_key_of_keysym returns them for the X
// modifier symbols.
constexpr std::uint16_t kKeyShift = 0x10;
constexpr std::uint16_t kKeyControl = 0x11;
constexpr std::uint16_t kKeyMenu = 0x12;
constexpr std::uint16_t kKeyLeftWin = 0x5B;
constexpr std::uint16_t kKeyRightWin = 0x5C;

// "f" and a decimal 1..24 read as an unsigned 16-bit number (leading zeros allowed).
std::optional<std::uint16_t> function_key(std::string_view token) {
  if (token.size() < 2 || token[0] != 'f') return std::nullopt;
  unsigned value = 0;
  for (char c : token.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping above 0xFFFF keeps long digit strings from overflowing; "f05" reads as 5 and gives
    // 0x6F + 5 = 0x74, so F1 gives 0x70.
    if (value > 0xFFFF) return std::nullopt;
  }
  if (value < 1 || value > 24) return std::nullopt;
  return static_cast<std::uint16_t>(0x6F + value);
}

}  // namespace

std::optional<std::uint16_t> hook_key_code(std::string_view token) {
  if (token.size() == 1) {
    const char c = token[0];
    // A lower-case letter gives its upper-case character, so "a" gives 'A'; upper-case letters and
    // digits give their own character.
    if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<std::uint16_t>(c);
  }
  if (auto f = function_key(token)) return f;
  if (const KeyName* k = find_key_name(token); k && k->hook_code != 0) return k->hook_code;
  return std::nullopt;
}

std::optional<HookBinding> parse_hook_binding(std::string_view action,
                                              std::string_view combination) {
  HookBinding binding;
  binding.action = std::string(action);
  std::optional<std::uint16_t> key;
  std::size_t start = 0;
  // Each token is a modifier, OR-ed into the bits, or else the main key; a later non-modifier
  // replaces the key, so "ctrl+x+bogus" gives no binding.
  while (true) {
    const std::size_t plus = combination.find('+', start);
    const std::string_view token = combination.substr(
        start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (auto bit = modifier_bit(token))
      binding.modifiers |= *bit;
    else
      key = hook_key_code(token);  // anything else clears the key
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return std::nullopt;
  binding.key = *key;
  return binding;
}

std::vector<HookBinding> parse_hook_bindings(const HotkeyMap& map) {
  std::vector<HookBinding> out;
  for (const auto& [action, combination] : in_action_order(map))
    if (auto b = parse_hook_binding(action, combination)) out.push_back(std::move(*b));
  return out;
}

std::optional<std::uint16_t> hook_key_of_keysym(std::uint32_t keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<std::uint16_t>(keysym - XK_a + 'A');
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<std::uint16_t>(keysym);
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<std::uint16_t>(keysym);
  // F1 to F24 use the same numbering as function_key.
  if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<std::uint16_t>(0x70 + keysym - XK_F1);
  switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
      return kKeyShift;
    case XK_Control_L:
    case XK_Control_R:
      return kKeyControl;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
      return kKeyMenu;
    case XK_Super_L:
      return kKeyLeftWin;
    case XK_Super_R:
      return kKeyRightWin;
    default:
      break;
  }
  if (const KeyName* k = find_hook_key_name(keysym)) return k->hook_code;
  return std::nullopt;
}

bool is_hook_modifier_key(std::uint16_t key) {
  return (key >= kKeyShift && key <= kKeyMenu) || key == kKeyLeftWin || key == kKeyRightWin ||
         (key >= 0xA0 && key <= 0xA5);
}

HookDecision judge_hook_key(const std::vector<HookBinding>& bindings,
                            std::vector<std::uint16_t>& held, const HookKey& key) {
  // Modifier keys are never judged themselves; modifiers arrive as bits with the main key.
  if (is_hook_modifier_key(key.key)) return {};
  if (key.press) {
    const auto match = std::ranges::find_if(bindings, [&](const HookBinding& b) {
      return b.key == key.key && b.modifiers == key.modifiers;
    });
    // The service delivers its own combinations; posting here too would run them twice.
    if (match == bindings.end() || match->via_service) return {};
    HookDecision d{true, std::nullopt};
    // A press already held is auto-repeat: consumed, but nothing is posted, so the action fires
    // once per physical press.
    if (std::ranges::find(held, key.key) != held.end()) return d;  // auto-repeat
    held.push_back(key.key);
    d.post = HookPost{match->action, true};
    return d;
  }
  // A release is consumed only if its press was taken. Modifiers are not compared, so letting go
  // after releasing a modifier still matches. Only push-to-talk, found as the first binding with
  // that key, posts a release; other actions act on the press alone.
  const auto was_held = std::ranges::find(held, key.key);
  if (was_held == held.end()) return {};
  held.erase(was_held);
  HookDecision d{true, std::nullopt};
  const auto first = std::ranges::find(bindings, key.key, &HookBinding::key);
  if (first != bindings.end() && first->action == "push-to-talk")
    d.post = HookPost{"push-to-talk", false};
  return d;
}

// One reader thread's control block. The wake-up exists before the thread does, so a stop
// asked for at any moment of its life ends it.
struct KeyboardHook::Run {
  int wake = -1;
  std::atomic<bool> stop{false};
  OpenReader open;
  Post post;
  bool ended = false;               // under the hook's mutex
  std::vector<std::uint16_t> held;  // the keys still held when the thread ended
  ~Run() {
    if (wake >= 0) ::close(wake);
  }
};

void KeyboardHook::thread_body(std::shared_ptr<Run> run, KeyboardHook* hook) {
  std::vector<std::uint16_t> held;
  auto reader = run->open();
  if (!reader) log::line("tavik: ", "forced hotkeys: " + reader.error().display());
  while (reader && !run->stop.load(std::memory_order_acquire)) {
    pollfd fds[2] = {{(*reader)->fd(), POLLIN, 0}, {run->wake, POLLIN, 0}};
    // Waits without timeout on the reader and the wake-up; an interrupted poll retries, and any
    // other failure ends the thread.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || run->stop.load(std::memory_order_acquire)) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    (*reader)->read([&](const KeyEvent& ev) {
      auto code = hook_key_of_keysym(ev.keysym);
      if (!code) return;
      // Loading the bindings per event makes a configure call take effect on the next key without
      // restarting the thread.
      auto bindings = hook->bindings();
      auto d = judge_hook_key(*bindings, held, {ev.press, *code, ev.modifiers});
      if (d.post && !run->stop.load(std::memory_order_acquire)) run->post(std::move(*d.post));
    });
  }
  reader = fail(std::string());  // closes the connection before the flag clears
  // Held keys and ended are recorded under the mutex after the reader is closed.
  std::lock_guard lk(hook->mu_);
  run->held = std::move(held);
  run->ended = true;
}

bool KeyboardHook::running() const {
  std::lock_guard lk(mu_);
  return run_ && !run_->ended;
}

bool KeyboardHook::stop_locked(std::unique_lock<std::mutex>& lk) {
  if (!run_) return false;
  // Takes the control block and thread under the lock, then unlocks for the join, because the
  // exiting thread needs the mutex to record its held keys.
  auto run = std::exchange(run_, nullptr);
  std::thread thread = std::move(thread_);
  run->stop.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!::write(run->wake, &one, sizeof one);
  lk.unlock();
  if (thread.joinable()) thread.join();
  lk.lock();
  const auto bindings = this->bindings();
  return std::ranges::any_of(run->held, [&](std::uint16_t key) {
    const auto first = std::ranges::find(*bindings, key, &HookBinding::key);
    return first != bindings->end() && first->action == "push-to-talk";
  });
}

bool KeyboardHook::configure(std::vector<HookBinding> bindings, bool enabled, OpenReader open,
                             Post post) {
  std::unique_lock lk(mu_);
  if (!enabled) {
    // Judged by the bindings the held keys were taken with.
    const bool ptt = stop_locked(lk);
    bindings_.store(std::make_shared<const std::vector<HookBinding>>(std::move(bindings)),
                    std::memory_order_release);
    return ptt;
  }
  // When enabling, the bindings are swapped first; a running thread picks them up, and one that
  // ended by itself is reaped before a new one starts.
  bindings_.store(std::make_shared<const std::vector<HookBinding>>(std::move(bindings)),
                  std::memory_order_release);
  if (run_ && !run_->ended) return false;
  if (run_) (void)stop_locked(lk);  // a thread that ended by itself: reap it
  auto run = std::make_shared<Run>();
  run->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run->wake < 0) {
    log::line("tavik: ", "forced hotkeys: no wake-up for the hook thread");
    // Without the wake-up the thread could never be stopped, so the program aborts rather than
    // start it.
    std::abort();
  }
  run->open = std::move(open);
  run->post = std::move(post);
  run_ = run;
  thread_ = std::thread(&KeyboardHook::thread_body, run, this);
  return false;
}

KeyboardHook::~KeyboardHook() {
  std::unique_lock lk(mu_);
  (void)stop_locked(lk);
}

KeyboardHook& program_keyboard_hook() {
  static KeyboardHook hook;
  return hook;
}

void configure_keyboard_hook(Application& app, const HotkeyMap& map, bool enabled,
                             std::optional<std::vector<Combination>> grabbed) {
  // This static keeps the last service set across calls, so a call without grabbed reuses it.
  static std::vector<Combination> service;
  if (grabbed) service = std::move(*grabbed);
  auto bindings = parse_hook_bindings(map);
  // A binding whose modifiers and key match a service combination is marked, so judge_hook_key
  // leaves its presses to the service.
  for (auto& b : bindings)
    b.via_service = std::ranges::any_of(service, [&](const Combination& c) {
      return c.modifiers == b.modifiers && hook_key_of_keysym(c.keysym) == b.key;
    });
  KeyboardHook::OpenReader open = [&app]() -> Result<std::unique_ptr<KeyReader>> {
    shell::App* shell = app.shell();
    if (!shell) return fail(std::string("the desktop shell is not running"));
    return shell->open_key_reader();
  };
  // Only queues on_global_shortcut onto the main thread, so the reader thread never blocks;
  // dropped once the shell is gone.
  KeyboardHook::Post post = [target = &app](HookPost p) {
    shell::App* shell = target->shell();
    if (!shell) return;
    shell->post_to_main(
        [target, p = std::move(p)] { on_global_shortcut(*target, p.action, p.pressed); });
  };
  // True means stopping dropped a held push-to-talk whose release will never arrive, so it is
  // released here.
  if (program_keyboard_hook().configure(std::move(bindings), enabled, std::move(open),
                                        std::move(post)))
    release_push_to_talk(app);
}

}  // namespace tolm::app

// Forced hotkeys: the binding parser, the decision for each key event, the reader thread's
// life (started once, stopped at any moment, a reader that cannot open), and the hook beside
// the global-shortcut service, over the shell fake.
#include "app/hotkeys/hotkey_hook.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <vector>

#include "app/settings.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

using app::HookBinding;
using app::HookKey;
using app::HookPost;

// Short aliases for the shell's modifier bits, combined with `|` into the 8-bit mask that bindings
// and key events carry.
constexpr std::uint8_t kCtrl = shell::kModCtrl;
constexpr std::uint8_t kShift = shell::kModShift;
constexpr std::uint8_t kAlt = shell::kModAlt;
constexpr std::uint8_t kWin = shell::kModSuper;

// Each row gives the binding text and the expected key code and modifier mask, or none when the
// text must be rejected. Modifier words and key names must be lowercase, but a single letter may
// be either case ("ctrl+A" and "f" both give uppercase codes). Spaces are rejected. A later key
// replaces an earlier one ("ctrl+a+b" gives 'B'), and a modifier may follow the key. An empty part
// between plus signs is skipped, but a trailing one rejects the text. "f5" gives 0x74 and "f24"
// gives 0x87, 19 apart like the function numbers, and "f05" is read as "f5". The words `control`,
// `meta`, `command`, `win` and `super` all add up to ctrl plus the super bit.
TEST(HookParser, ExactWordsOnly) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint16_t, std::uint8_t>> want;  // key, modifiers
  };
  const Case cases[] = {
      {"ctrl+shift+space", {{0x20, kCtrl | kShift}}},
      {"ctrl+shift+f5", {{0x74, kCtrl | kShift}}},
      {"ctrl+shift+f05", {{0x74, kCtrl | kShift}}},
      {"ctrl+shift+F5", std::nullopt},
      {"Ctrl+Shift+Space", std::nullopt},
      {"ctrl + shift + a", std::nullopt},
      {"ctrl+shift+arrowup", std::nullopt},
      // Spellings that only the global-shortcut service reads.
      {"ctrl+return", std::nullopt},
      {"ctrl+esc", std::nullopt},
      {"ctrl+numpadadd", std::nullopt},
      {"ctrl+a+b", {{'B', kCtrl}}},
      {"ctrl+a+shift", {{'A', kCtrl | kShift}}},
      {"ctrl+shift", std::nullopt},
      {"ctrl+a+x1", std::nullopt},
      {"ctrl+a+", std::nullopt},
      {"ctrl++a", {{'A', kCtrl}}},
      {"ctrl+A", {{'A', kCtrl}}},
      {"f", {{'F', 0}}},
      {"f24", {{0x87, 0}}},
      {"f0", std::nullopt},
      {"f25", std::nullopt},
      {"f65541", std::nullopt},  // past 16 bits, not wrapped to 5
      {"option+cmd+1", {{'1', kAlt | kWin}}},
      {"control+meta+command+win+super+equal", {{0xBB, kCtrl | kWin}}},
      {"alt+bracketright", {{0xDD, kAlt}}},
  };
  // The presence of a result must match first. Only then are the key and the mask compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = app::parse_hook_binding("act", c.text);
    ASSERT_EQ(b.has_value(), c.want.has_value());
    if (!b) continue;
    EXPECT_EQ(b->key, c.want->first);
    EXPECT_EQ(b->modifiers, c.want->second);
  }
}

// Every action's default keys parse both as a hook binding and as a service combination. The X key
// symbol that the service would grab must map back to the same hook code, so the hook and the
// service agree on which key a binding means.
TEST(HookParser, KeySymbolsMeetTheParsedCodes) {
  for (const auto& a : app::kHotkeyActions) {
    SCOPED_TRACE(a.name);
    auto b = app::parse_hook_binding(a.name, a.keys);
    auto combo = app::parse_combination(a.keys);
    ASSERT_TRUE(b && combo);
    EXPECT_EQ(app::hook_key_of_keysym(combo->keysym), b->key);
  }
  // Every named key the hook knows: the symbol the service grabs reads back as the same code.
  for (const char* name :
       {"up",        "down",      "left",      "right",       "tab",         "end",    "home",
        "space",     "enter",     "escape",    "delete",      "insert",      "pageup", "pagedown",
        "backspace", "equal",     "minus",     "comma",       "period",      "slash",  "quote",
        "semicolon", "backquote", "backslash", "bracketleft", "bracketright"}) {
    SCOPED_TRACE(name);
    auto code = app::hook_key_code(name);
    auto combo = app::parse_combination(name);
    ASSERT_TRUE(code && combo);
    EXPECT_EQ(app::hook_key_of_keysym(combo->keysym), code);
  }
  // The keypad add key has no hook code, which matches the rejection of "numpadadd" above.
  EXPECT_FALSE(app::hook_key_of_keysym(XK_KP_Add));
  EXPECT_EQ(app::hook_key_of_keysym(XK_A), 'A');
  // Left and right modifier symbols all have codes that the hook counts as modifier keys.
  for (std::uint32_t sym : {XK_Control_L, XK_Shift_R, XK_Alt_L, XK_Super_L, XK_Super_R}) {
    auto key = app::hook_key_of_keysym(sym);
    ASSERT_TRUE(key);
    EXPECT_TRUE(app::is_hook_modifier_key(*key));
  }
  EXPECT_FALSE(app::hook_key_of_keysym(XK_Print));
}

// One key event, whether the hook must swallow it, and the action post it must produce, if any.
struct Step {
  HookKey key;
  bool consumed;
  std::optional<HookPost> post;
};

HookKey down(std::uint16_t key, std::uint8_t mods) {
  return {true, key, mods};
}
HookKey up(std::uint16_t key, std::uint8_t mods = 0) {
  return {false, key, mods};
}

// `judge_hook_key` reads the bindings and updates `held` for each event. Each case starts with
// `held` empty and must end with it empty, so every swallowed press is cleared again by its
// release.
TEST(HookDecision, SequencesOfKeyEvents) {
  const std::vector<HookBinding> defaults =
      app::parse_hook_bindings(app::default_hotkey_bindings());
  const std::uint8_t cs = kCtrl | kShift;
  struct Case {
    const char* name;
    std::vector<HookBinding> bindings;
    std::vector<Step> steps;
  };
  // Shorthand for steps that expect no post.
  const std::optional<HookPost> none;
  // In the cases below, repeats of a held combination are swallowed without a new post. For
  // push-to-talk, a repeat after a modifier was let go no longer matches and passes, yet the
  // release is matched by key alone and posts `false`. Codes 0x11 and 0x10 pass as plain modifier
  // presses. A binding whose fourth field is true is held by the service, so the hook leaves it
  // alone.
  const std::vector<Case> cases = {
      {"held combination gives one post; repeats and release are taken",
       defaults,
       {{down(0x20, cs), true, HookPost{"answer-latest", true}},
        {down(0x20, cs), true, none},
        {down(0x20, cs), true, none},
        {up(0x20, cs), true, none}}},
      {"repeats after a modifier was let go pass; the release is still taken",
       defaults,
       {{down('M', cs), true, HookPost{"push-to-talk", true}},
        {down('M', kCtrl), false, none},
        {up('M', kCtrl), true, HookPost{"push-to-talk", false}}}},
      {"push-to-talk released after its modifiers",
       defaults,
       {{down(0x11, 0), false, none},
        {down(0x10, kCtrl), false, none},
        {down('M', cs), true, HookPost{"push-to-talk", true}},
        {up(0x11, kShift), false, none},
        {up(0x10, 0), false, none},
        {up('M', 0), true, HookPost{"push-to-talk", false}}}},
      {"an extra modifier matches nothing",
       defaults,
       {{down('M', cs | kAlt), false, none}, {up('M', cs | kAlt), false, none}}},
      {"a release never pressed passes", defaults, {{up(0x20, cs), false, none}}},
      {"first binding wins",
       {{"snap-add", 'Q', kCtrl}, {"solve-screen", 'Q', kCtrl}},
       {{down('Q', kCtrl), true, HookPost{"snap-add", true}}, {up('Q', kCtrl), true, none}}},
      {"the release is judged by the first binding of the key",
       {{"push-to-talk", 'H', kCtrl | kAlt}, {"panic-hide", 'H', cs}},
       {{down('H', cs), true, HookPost{"panic-hide", true}},
        {up('H', cs), true, HookPost{"push-to-talk", false}}}},
      {"a combination the service holds is left to it",
       {{"answer-latest", 0x20, cs, true}},
       {{down(0x20, cs), false, none}, {up(0x20, cs), false, none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint16_t> held;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto d = app::judge_hook_key(c.bindings, held, c.steps[i].key);
      EXPECT_EQ(d.consumed, c.steps[i].consumed);
      EXPECT_EQ(d.post, c.steps[i].post);
    }
    EXPECT_TRUE(held.empty());
  }
}

// The reader thread over the fake shell's key readers; posts are collected in order.
struct HookThread : ::testing::Test {
  HookThread() { keyboard.hold_posts(); }
  // Returns a factory that opens a key reader on the fake. The hook calls it from its reader
  // thread.
  app::KeyboardHook::OpenReader open() {
    return [this] { return keyboard.open_key_reader(); };
  }
  // Wraps each post in a task queued to the main side. Running that task appends the post to
  // `posts`.
  app::KeyboardHook::Post post() {
    return [this](HookPost p) { keyboard.post_to_main([this, p] { posts.push_back(p); }); };
  }
  std::vector<HookBinding> bindings(const app::HotkeyMap& map = app::default_hotkey_bindings()) {
    return app::parse_hook_bindings(map);
  }
  // Key events are typed as X key symbols, and the reader thread turns them into hook codes.
  void type(bool press, std::uint32_t keysym, std::uint8_t mods) {
    keyboard.type({press, keysym, mods});
  }

  FakeShell keyboard;
  std::vector<HookPost> posts;
  app::KeyboardHook hook;
};

// The second `configure` keeps the same thread and reader, since only one reader is ever opened,
// but swaps the bindings. Space now posts `snap-add` and `m` is unbound. The space release posts
// nothing. Stopping returns false because push-to-talk was not held.
TEST_F(HookThread, PostsBoundCombinationsAndStartsOnce) {
  EXPECT_FALSE(hook.configure(bindings(), true, open(), post()));
  EXPECT_FALSE(hook.configure(bindings({{"snap-add", "ctrl+shift+space"}}), true, open(), post()));
  EXPECT_TRUE(hook.running());
  keyboard.wait_readers(1);
  type(true, XK_space, kCtrl | kShift);
  type(false, XK_space, kCtrl | kShift);
  type(true, XK_m, kCtrl | kShift);  // no longer bound
  keyboard.wait_posted(1);
  EXPECT_FALSE(hook.configure({}, false, open(), post()));
  EXPECT_FALSE(hook.running());
  keyboard.run_posted();
  EXPECT_EQ(posts, (std::vector<HookPost>{{"snap-add", true}}));
  EXPECT_EQ(keyboard.readers_opened(), 1);
}

// The push-to-talk press is queued but not yet run when the thread stops. Stopping posts no
// release. `configure` reports the held push-to-talk by returning true instead.
TEST_F(HookThread, StoppingWhileHeldForgetsTheKeyAndReportsPushToTalk) {
  hook.configure(bindings(), true, open(), post());
  keyboard.wait_readers(1);
  type(true, XK_m, kCtrl | kShift);
  keyboard.wait_posted(1);
  EXPECT_TRUE(hook.configure(bindings(), false, open(), post()));  // push-to-talk was held
  hook.configure(bindings(), true, open(), post());
  // `wait_posted(2)` counts both queued posts, because none have been run since the first.
  keyboard.wait_readers(2);
  type(false, XK_m, 0);  // the new thread never took the press: no release posted
  type(true, XK_space, kCtrl | kShift);
  keyboard.wait_posted(2);
  hook.configure({}, false, open(), post());
  keyboard.run_posted();
  EXPECT_EQ(posts, (std::vector<HookPost>{{"push-to-talk", true}, {"answer-latest", true}}));

  hook.configure(bindings(), true, open(), post());
  keyboard.wait_readers(3);
  type(true, XK_space, kCtrl | kShift);
  // The queue was drained by `run_posted`, so the count starts again at one.
  keyboard.wait_posted(1);
  EXPECT_FALSE(hook.configure({}, false, open(), post()));  // held, but not push-to-talk
}

// `slow_open` blocks inside the reader thread until `release`. The stop request is issued from
// another thread while the open is still blocked. Once the open finishes, the thread still ends,
// and `running()` is false by the time the stopping call returns.
TEST_F(HookThread, StopAskedBeforeTheReaderIsOpenStillEndsTheThread) {
  std::latch opening(1), release(1);
  auto slow_open = [&]() {
    opening.count_down();
    release.wait();
    return keyboard.open_key_reader();
  };
  hook.configure(bindings(), true, slow_open, post());
  opening.wait();
  auto stopped =
      std::async(std::launch::async, [&] { return hook.configure({}, false, open(), post()); });
  release.count_down();
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(hook.running());
}

// The failed open ends the thread without a stop request, and the loop spins until `running()`
// turns false. The next start opens a reader on a working fake. The thread is stopped here while
// `working`, which supplied its reader, is still alive.
TEST_F(HookThread, AReaderThatCannotOpenEndsTheThreadAndTheNextStartTriesAgain) {
  keyboard.fail_readers("no XInput");
  hook.configure(bindings(), true, open(), post());
  while (hook.running()) std::this_thread::yield();  // ends by itself
  FakeShell working;
  hook.configure(
      bindings(), true, [&] { return working.open_key_reader(); }, post());
  EXPECT_TRUE(hook.running());
  working.wait_readers(1);
  hook.configure({}, false, open(), post());
}

// The program's hook beside the service: a combination another program holds fires through
// the hook, one the service holds fires once, through the service.
struct ForcedHotkeys : ::testing::Test {
  // Loads the default bindings into the state and holds posts on the harness's shell, which serves
  // as the keyboard.
  ForcedHotkeys() {
    h.state().hotkeys.set(app::default_hotkey_bindings());
    h.shell().hold_posts();
  }
  // Turns forcing off through the command, so the program-wide hook is stopped before the next
  // test.
  ~ForcedHotkeys() override { (void)h.call("hotkey_force_set", R"({"on":false})"); }
  FakeShell& keyboard() { return h.shell(); }

  TempHome home;
  Harness h;
};

// `take` marks ctrl+shift+space as held by another program. Registration then returns a falsy
// result, and forcing is off, so the hook does not run yet.
TEST_F(ForcedHotkeys, HeldByAnotherProgramFiresThroughTheHook) {
  keyboard().take(kCtrl | kShift, XK_space, "taken");
  EXPECT_EQ(h.call("hotkey_force_get"), "false");
  EXPECT_FALSE(app::register_hotkeys(h.app(), app::default_hotkey_bindings()));
  EXPECT_FALSE(app::program_keyboard_hook().running());

  // Turning forcing on starts the program hook, and `hotkey_force_get` reports it.
  EXPECT_EQ(h.call("hotkey_force_set", R"({"on":true})"), "null");
  EXPECT_EQ(h.call("hotkey_force_get"), "true");
  EXPECT_TRUE(app::program_keyboard_hook().running());
  keyboard().wait_readers(1);
  // The hook leaves ctrl+shift+h to the service, so exactly one post is queued, for space.
  keyboard().type({true, XK_h, kCtrl | kShift});  // the service holds this one
  keyboard().type({true, XK_space, kCtrl | kShift});
  keyboard().wait_posted(1);
  keyboard().type({false, XK_space, kCtrl | kShift});
  keyboard().type({false, XK_h, kCtrl | kShift});
  // Running the queue handles one post, which broadcasts "hotkey" with "answer-latest".
  EXPECT_EQ(keyboard().run_posted(), 1);
  EXPECT_EQ(h.events().names(), std::vector<std::string>{"hotkey"});
  EXPECT_EQ(h.events().events()[0].payload, "\"answer-latest\"");

  // Suspended: neither path runs anything.
  EXPECT_EQ(h.call("hotkeys_suspend", R"({"on":true})"), "null");
  EXPECT_FALSE(app::program_keyboard_hook().running());
  // While suspended, the hook is stopped and its bindings are empty.
  EXPECT_TRUE(app::program_keyboard_hook().bindings()->empty());
  // Resumed from the file, forced hotkeys included.
  EXPECT_FALSE(h.call("hotkeys_suspend", R"({"on":false})"));
  EXPECT_TRUE(app::program_keyboard_hook().running());
}

// ctrl+shift+m is taken, so push-to-talk goes through the hook. Its press, once run, sets
// `ptt_held`. Turning forcing off clears it, broadcasts a second "ptt" with `false`, and stores
// `hotkey_force` as false.
TEST_F(ForcedHotkeys, TurningTheHookOffReleasesItsPushToTalk) {
  keyboard().take(kCtrl | kShift, XK_m, "taken");
  (void)app::register_hotkeys(h.app(), app::default_hotkey_bindings());
  ASSERT_EQ(h.call("hotkey_force_set", R"({"on":true})"), "null");
  keyboard().wait_readers(1);
  keyboard().type({true, XK_m, kCtrl | kShift});
  keyboard().wait_posted(1);
  keyboard().run_posted();
  EXPECT_TRUE(h.state().ptt_held->load());
  ASSERT_EQ(h.call("hotkey_force_set", R"({"on":false})"), "null");
  EXPECT_FALSE(h.state().ptt_held->load());
  EXPECT_EQ(h.events().names(), (std::vector<std::string>{"ptt", "ptt"}));
  EXPECT_EQ(h.events().events()[1].payload, "false");
  EXPECT_FALSE(app::settings_load().hotkey_force);
}

}  // namespace
}  // namespace tolm::test

// Hotkey bindings: the combination grammar, the effective map, registration with its error
// text, hotkeys_set with its rollback, suspension and the push-to-talk release on tear-down,
// over the shell fake.
#include "app/hotkeys/hotkeys.h"

#include <X11/keysym.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/hotkeys/desktop_shortcuts.h"
#include "app/hotkeys/hotkey_actions.h"
#include "app/hotkeys/key_names.h"
#include "app/settings.h"
#include "app/windows/tray.h"
#include "base/json.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

using app::Combination;
constexpr std::uint8_t kCtrl = shell::kModCtrl;
constexpr std::uint8_t kShift = shell::kModShift;
constexpr std::uint8_t kAlt = shell::kModAlt;
constexpr std::uint8_t kSuper = shell::kModSuper;
// Every action has a default binding, so a fresh registration grabs this many combinations.
constexpr std::size_t kActions = std::size(app::kHotkeyActions);

TEST(CombinationGrammar, ReadsWhatTheRecorderWritesAndMore) {
  struct Case {
    const char* text;
    Combination want;
  };
  const Case cases[] = {
      {"ctrl+shift+space", {kCtrl | kShift, XK_space, "space"}},
      {"Ctrl+Shift+Space", {kCtrl | kShift, XK_space, "space"}},
      {"ctrl + shift + a", {kCtrl | kShift, XK_a, "a"}},
      {"ctrl+alt+equal", {kCtrl | kAlt, XK_equal, "equal"}},
      {"super+f24", {kSuper, XK_F24, "f24"}},
      {"ctrl+shift+F5", {kCtrl | kShift, XK_F5, "f5"}},
      {"ctrl+shift+arrowup", {kCtrl | kShift, XK_Up, "arrowup"}},
      {"control+option+cmd+7", {kCtrl | kAlt | kSuper, XK_7, "7"}},
      {"ctrl+quote", {kCtrl, XK_apostrophe, "quote"}},
      {"ctrl+numpad3", {kCtrl, XK_KP_3, "numpad3"}},
      {"f", {0, XK_f, "f"}},
      {"escape", {0, XK_Escape, "escape"}},
      // X's names, for the keys of a layout that have none of ours.
      {"ctrl+shift+ssharp", {kCtrl | kShift, XK_ssharp, "ssharp"}},
      {"ctrl+alt+plus", {kCtrl | kAlt, XK_plus, "plus"}},
      {"ctrl+Cyrillic_a", {kCtrl, XK_Cyrillic_a, "cyrillic_a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app::parse_combination(c.text), c.want);
  }
}

TEST(CombinationGrammar, NamesWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty key name"},
      {"ctrl++a", "empty key name"},
      {"ctrl+a+", "empty key name"},
      {"ctrl+shift", "no key after the modifiers"},
      {"ctrl+a+shift", "modifier 'shift' after the key"},
      {"ctrl+a+b", "more than one key ('a' and 'b')"},
      {"ctrl+nope", "unknown key 'nope'"},
      {"ctrl+f25", "unknown key 'f25'"},
      {"ctrl+f05", "unknown key 'f05'"},
      {"hyper+a", "unknown key 'hyper'"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(app::parse_combination(text), fail(error));
  }
}

TEST(EffectiveBindings, StoredBindingsOfKnownActionsReplaceDefaults) {
  EXPECT_EQ(app::default_hotkey_bindings().size(), kActions);
  app::Settings s;
  s.hotkeys = {{"answer-latest", "ctrl+alt+a"}, {"other", "ctrl+b"}, {"panic-hide", ""}};
  auto map = app::effective_hotkey_bindings(s);
  auto want = app::default_hotkey_bindings();
  want["answer-latest"] = "ctrl+alt+a";
  want["panic-hide"] = "";  // kept as stored: registration reports it
  EXPECT_EQ(map, want);
}

TEST(EffectiveBindings, WalkedInTheActionTableOrder) {
  auto map = app::default_hotkey_bindings();
  map["zzz"] = "x";
  map["aaa"] = "y";
  auto pairs = app::in_action_order(map);
  ASSERT_EQ(pairs.size(), kActions + 2);
  for (std::size_t i = 0; i < kActions; ++i) EXPECT_EQ(pairs[i].first, app::kHotkeyActions[i].name);
  EXPECT_EQ(pairs[kActions].first, "aaa");
  EXPECT_EQ(pairs[kActions + 1].first, "zzz");
}

struct Hotkeys : ::testing::Test {
  Hotkeys() { h.state().hotkeys.set(app::default_hotkey_bindings()); }
  FakeShell& keyboard() { return h.shell(); }
  app::HotkeyMap stored() { return app::settings_load().hotkeys; }
  Result<> register_map(const app::HotkeyMap& map) { return app::register_hotkeys(h.app(), map); }

  TempHome home;
  Harness h;
};

TEST_F(Hotkeys, RegisteredCombinationRunsItsActionOnPressAndRelease) {
  ASSERT_TRUE(register_map(app::default_hotkey_bindings()));
  EXPECT_EQ(keyboard().grabbed().size(), kActions);
  ASSERT_TRUE(keyboard().press(kCtrl | kShift, XK_space, true));
  ASSERT_TRUE(keyboard().press(kCtrl | kShift, XK_space, false));
  ASSERT_TRUE(keyboard().press(kCtrl | kShift, XK_m, true));
  ASSERT_TRUE(keyboard().press(kCtrl | kShift, XK_m, false));
  EXPECT_EQ(h.events().names(), (std::vector<std::string>{"hotkey", "ptt", "ptt"}));
  EXPECT_EQ(h.events().events()[0].payload, "\"answer-latest\"");
  EXPECT_EQ(h.events().events()[2].payload, "false");
}

TEST_F(Hotkeys, FailedCombinationsBecomeOneTextInActionOrder) {
  keyboard().take(kCtrl | kShift, XK_l, "HotKey already registered: ctrl+shift+l");
  auto map = app::default_hotkey_bindings();
  map["answer-latest"] = "ctrl+shift+spcae";
  map["retry-rte"] = "";
  auto done = register_map(map);
  EXPECT_EQ(done, fail("answer-latest (ctrl+shift+spcae): unknown key 'spcae'; "
                       "listen-toggle (ctrl+shift+l): HotKey already registered: ctrl+shift+l; "
                       "retry-rte (): empty key name"));
  EXPECT_EQ(keyboard().grabbed().size(), kActions - 3);  // the others still work
}

TEST_F(Hotkeys, FailingToLetGoRegistersNothing) {
  ASSERT_TRUE(register_map({{"answer-latest", "ctrl+alt+a"}}));
  keyboard().fail_ungrab("display gone");
  EXPECT_EQ(register_map(app::default_hotkey_bindings()), fail("display gone"));
  EXPECT_EQ(keyboard().grabbed().size(), 1u);
}

TEST_F(Hotkeys, GetAnswersTheMapAndErrorsAnEmptyText) {
  auto got = json::parse_strict(h.call("hotkeys_get").value());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get<app::HotkeyMap>(), app::default_hotkey_bindings());
  EXPECT_EQ((*got)["push-to-talk"], "ctrl+shift+m");
  EXPECT_EQ(h.call("hotkey_errors_get"), "\"\"");
}

TEST_F(Hotkeys, SetOverlaysTheArgumentOnTheDefaultsAndSavesAll) {
  h.state().hotkeys.set({{"answer-latest", "ctrl+alt+a"}});
  EXPECT_EQ(h.call("hotkeys_set", R"({"hotkeys":{"push-to-talk":"ctrl+shift+p"}})"), "null");
  auto want = app::default_hotkey_bindings();
  want["push-to-talk"] = "ctrl+shift+p";
  EXPECT_EQ(h.state().hotkeys.get(), want);
  EXPECT_EQ(stored(), want);
  EXPECT_TRUE(keyboard().press(kCtrl | kShift, XK_p, true));
  EXPECT_TRUE(keyboard().press(kCtrl | kShift, XK_space, true));  // back to its default

  EXPECT_EQ(h.call("hotkeys_set", R"({"hotkeys":{}})"), "null");
  EXPECT_EQ(stored(), app::default_hotkey_bindings());
}

TEST_F(Hotkeys, SetRefusesBeforeChangingAnything) {
  h.state().hotkey_errors.set("earlier");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"hotkeys":{"foo":"ctrl+a"}})", "unknown action 'foo'"},
      {R"({"hotkeys":{"snap-add":"ctrl+a","foo":"ctrl+b"}})", "unknown action 'foo'"},
      {R"({"hotkeys":{"answer-latest":"Ctrl+Nope"}})",
       "answer-latest: bad shortcut 'Ctrl+Nope': unknown key 'nope'"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(h.call("hotkeys_set", args), std::unexpected(std::string(error)));
    EXPECT_EQ(h.state().hotkeys.get(), app::default_hotkey_bindings());
    EXPECT_EQ(h.state().hotkey_errors.get(), "earlier");
    EXPECT_TRUE(keyboard().grabbed().empty());
    EXPECT_FALSE(std::filesystem::exists(home.app_data() / "settings.json"));
  }
  EXPECT_FALSE(h.call("hotkeys_set", R"({"hotkeys":{"a":1}})"));  // the argument error
}

TEST_F(Hotkeys, FailedSetRegistersThePreviousMapAgain) {
  struct Case {
    const char* name;
    bool previous_fails;
    const char* error;
    const char* stored_error;
  };
  const Case cases[] = {
      {"previous registers", false, "answer-latest (ctrl+alt+q): taken", ""},
      {"previous fails too", true,
       "answer-latest (ctrl+alt+q): taken; listen-toggle (ctrl+shift+l): taken",
       "listen-toggle (ctrl+shift+l): taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyboard().release_taken();
    keyboard().take(kCtrl | kAlt, XK_q, "taken");
    if (c.previous_fails) keyboard().take(kCtrl | kShift, XK_l, "taken");
    h.state().hotkey_errors.set("before");
    EXPECT_EQ(h.call("hotkeys_set", R"({"hotkeys":{"answer-latest":"ctrl+alt+q"}})"),
              std::unexpected(std::string(c.error)));
    EXPECT_EQ(h.state().hotkeys.get(), app::default_hotkey_bindings());
    EXPECT_EQ(h.state().hotkey_errors.get(), c.stored_error);
    EXPECT_TRUE(keyboard().press(kCtrl | kShift, XK_space, true));  // the previous binding
    EXPECT_FALSE(std::filesystem::exists(home.app_data() / "settings.json"));
  }
}

TEST_F(Hotkeys, SuspendLetsEverythingGoAndResumeReadsTheFile) {
  app::Settings s;
  s.hotkeys = {{"answer-latest", "ctrl+alt+a"}};
  app::settings_store(s);
  ASSERT_TRUE(register_map(app::default_hotkey_bindings()));
  h.state().hotkey_errors.set("kept");

  EXPECT_EQ(h.call("hotkeys_suspend", R"({"on":true})"), "null");
  EXPECT_TRUE(keyboard().grabbed().empty());
  EXPECT_FALSE(keyboard().press(kCtrl | kShift, XK_space, true));

  keyboard().take(kCtrl | kShift, XK_l, "taken");
  EXPECT_EQ(h.call("hotkeys_suspend", R"({"on":false})"),
            std::unexpected(std::string("listen-toggle (ctrl+shift+l): taken")));
  EXPECT_TRUE(keyboard().press(kCtrl | kAlt, XK_a, true));  // the file's, not the state's
  EXPECT_FALSE(keyboard().press(kCtrl | kShift, XK_space, true));
  EXPECT_EQ(h.state().hotkey_errors.get(), "kept");  // answered, not stored
  EXPECT_EQ(h.state().hotkeys.get(), app::default_hotkey_bindings());
}

// The page records a combination while suspended: a focus retry then would let the very
// combination being recorded fire its action.
TEST_F(Hotkeys, FocusRetryLeavesASuspensionAlone) {
  h.shell().add("main", {});
  app::attach_main_window_handlers(
      h.app(), [&](const app::HotkeyMap& map) { return app::register_hotkeys(h.app(), map); });
  ASSERT_TRUE(register_map(app::default_hotkey_bindings()));
  h.state().hotkey_errors.set("answer-latest (ctrl+shift+space): taken");

  ASSERT_EQ(h.call("hotkeys_suspend", R"({"on":true})"), "null");
  h.shell().change_focus("main", true);
  EXPECT_TRUE(keyboard().grabbed().empty());
  EXPECT_FALSE(keyboard().press(kCtrl | kShift, XK_l, true));

  // Once resumed, the next focus gain retries as ever.
  ASSERT_EQ(h.call("hotkeys_suspend", R"({"on":false})"), "null");
  h.shell().change_focus("main", false);
  h.shell().change_focus("main", true);
  EXPECT_EQ(keyboard().grabbed().size(), kActions);
  EXPECT_EQ(h.state().hotkey_errors.get(), "");
}

// A recording left open in a page would otherwise leave every hotkey off, panic-hide included:
// its window closed to the tray or minimised ends the suspension, and so does a time limit.
TEST_F(Hotkeys, SuspensionEndsWhenTheSuspendingWindowGoesOutOfSightOrTimeRunsOut) {
  h.shell().add("main", {});
  h.shell().add("overlay", {});
  app::resume_hotkeys_when_page_leaves(h.app());
  const std::pair<const char*, std::function<void()>> ways[] = {
      {"hidden", [&] { ASSERT_TRUE(h.shell().window("main")->hide()); }},
      {"minimised", [&] { h.shell().fire("main", shell::WindowEventKind::Minimized); }},
  };
  for (const auto& [way, leave] : ways) {
    SCOPED_TRACE(way);
    ASSERT_TRUE(h.shell().window("main")->show());
    ASSERT_TRUE(register_map(app::default_hotkey_bindings()));
    ASSERT_EQ(h.call("hotkeys_suspend", R"({"on":true})", "main"), "null");
    ASSERT_TRUE(h.shell().window("overlay")->hide());  // not the window of the recording
    h.shell().fire("overlay", shell::WindowEventKind::Minimized);
    EXPECT_TRUE(keyboard().grabbed().empty());
    leave();
    EXPECT_EQ(keyboard().grabbed().size(), kActions);
    EXPECT_FALSE(app::hotkeys_suspended(h.app()));
  }

  // No key for the whole limit: resumed on the main thread. Suspending again restarts it.
  keyboard().hold_posts();
  ASSERT_TRUE(app::hotkeys_suspend(h.app(), true, "main", std::chrono::milliseconds(300)));
  ASSERT_TRUE(app::hotkeys_suspend(h.app(), true, "main", std::chrono::milliseconds(200)));
  keyboard().wait_posted(1);
  EXPECT_TRUE(keyboard().grabbed().empty());  // not before the main thread runs it
  EXPECT_EQ(keyboard().run_posted(), 1);
  EXPECT_EQ(keyboard().grabbed().size(), kActions);
  EXPECT_FALSE(app::hotkeys_suspended(h.app()));
  // The first limit was dropped with its suspension: nothing more comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(keyboard().run_posted(), 0);

  // A limit that comes after the suspension ended some other way changes nothing.
  ASSERT_TRUE(app::hotkeys_suspend(h.app(), true, "main", std::chrono::milliseconds(100)));
  ASSERT_TRUE(register_map({{"answer-latest", "ctrl+alt+a"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(keyboard().run_posted(), 0);
  EXPECT_EQ(keyboard().grabbed().size(), 1u);
}

// A layout change that puts a combination on a key another program holds loses it as a failed
// registration does: the error text (which the focus retry and the page read) and one line;
// the next change that gives it back clears both. A suspension stays as it is.
TEST_F(Hotkeys, KeyboardChangesRegisterTheBindingsAgainAndReportWhatTheyLose) {
  app::follow_keyboard_changes(h.app());
  ASSERT_TRUE(register_map(app::default_hotkey_bindings()));
  const std::string lost = "snap-add (ctrl+shift+a): HotKey already registered: ctrl+shift+a";

  keyboard().take(kCtrl | kShift, XK_a, "HotKey already registered: ctrl+shift+a");
  ::testing::internal::CaptureStderr();
  keyboard().change_keyboard();
  keyboard().change_keyboard();  // the same outcome again says nothing more
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tavik: some hotkeys failed to register: " + lost + "\n");
  EXPECT_EQ(h.state().hotkey_errors.get(), lost);
  EXPECT_EQ(keyboard().grabbed().size(), kActions - 1);
  EXPECT_EQ(h.call("hotkey_errors_get"), "\"" + lost + "\"");

  // Suspended for a recording: the suspension holds, nothing is grabbed.
  ASSERT_EQ(h.call("hotkeys_suspend", R"({"on":true})"), "null");
  keyboard().release_taken();
  keyboard().change_keyboard();
  EXPECT_TRUE(keyboard().grabbed().empty());
  EXPECT_TRUE(app::hotkeys_suspended(h.app()));
  ASSERT_EQ(h.call("hotkeys_suspend", R"({"on":false})"), "null");

  ::testing::internal::CaptureStderr();
  keyboard().change_keyboard();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(h.state().hotkey_errors.get(), "");
  EXPECT_EQ(keyboard().grabbed().size(), kActions);
}

// A page that dies while recording a combination would otherwise leave every hotkey off,
// panic-hide included.
TEST_F(Hotkeys, SuspensionEndsWhenTheSuspendingPageGoes) {
  h.shell().add("main", {});
  h.shell().add("overlay", {});
  app::resume_hotkeys_when_page_leaves(h.app());
  ASSERT_TRUE(register_map(app::default_hotkey_bindings()));

  ASSERT_EQ(h.call("hotkeys_suspend", R"({"on":true})", "main"), "null");
  h.shell().lose_page("overlay");  // not the page that suspended them
  EXPECT_TRUE(keyboard().grabbed().empty());
  h.shell().lose_page("main");
  EXPECT_EQ(keyboard().grabbed().size(), kActions);

  // Once resumed, a later reload changes nothing.
  ASSERT_TRUE(register_map({{"answer-latest", "ctrl+alt+a"}}));
  h.shell().lose_page("main");
  EXPECT_EQ(keyboard().grabbed().size(), 1u);

  // Resumed by the page itself: its reload afterwards changes nothing either.
  ASSERT_EQ(h.call("hotkeys_suspend", R"({"on":true})", "overlay"), "null");
  ASSERT_EQ(h.call("hotkeys_suspend", R"({"on":false})", "overlay"), "null");
  ASSERT_TRUE(register_map({{"answer-latest", "ctrl+alt+a"}}));
  h.shell().lose_page("overlay");
  EXPECT_EQ(keyboard().grabbed().size(), 1u);
}

// A push-to-talk held while its grab goes would never see its release: the microphone would
// stay live.
TEST_F(Hotkeys, TearingDownReleasesAHeldPushToTalk) {
  const std::pair<const char*, const char*> teardowns[] = {
      {"hotkeys_set", R"({"hotkeys":{}})"},
      {"hotkeys_suspend", R"({"on":true})"},
      {"hotkeys_suspend", R"({"on":false})"},
  };
  for (const auto& [command, args] : teardowns) {
    SCOPED_TRACE(args);
    ASSERT_TRUE(register_map(app::default_hotkey_bindings()));
    ASSERT_TRUE(keyboard().press(kCtrl | kShift, XK_m, true));
    h.events().clear();
    EXPECT_EQ(h.call(command, args), "null");
    EXPECT_FALSE(h.state().ptt_held->load());
    EXPECT_EQ(h.events().names(), std::vector<std::string>{"ptt"});
    EXPECT_EQ(h.events().events()[0].payload, "false");
    // Nothing more when push-to-talk was not held, nor when its key's own release follows
    // (the forced-hotkey reader still holds it and posts it).
    h.events().clear();
    EXPECT_EQ(h.call(command, args), "null");
    app::on_global_shortcut(h.app(), "push-to-talk", false);
    EXPECT_TRUE(h.events().names().empty());
  }
}

// In a Wayland session where the desktop binds shortcuts itself (KDE's portal): every action is
// asked for with its combination and grabbed until the desktop answers; then what the desktop
// bound is its own, what it bound elsewhere goes to the hotkey errors, and what it did not bind
// stays grabbed (it works while an X11 window has the focus) and the errors say so. Its presses
// and releases run the actions, push-to-talk held between them.
TEST_F(Hotkeys, WhereTheDesktopBindsThemWhatItDidNotBindStaysGrabbed) {
  keyboard().offer_desktop_shortcuts();
  h.shell().add("overlay", {.visible = false, .focusable = false});
  auto map = app::default_hotkey_bindings();
  map["retry-rte"] = "ctrl+alt+bogus";
  EXPECT_EQ(register_map(map), fail("retry-rte (ctrl+alt+bogus): unknown key 'bogus'"));
  EXPECT_EQ(keyboard().grabbed().size(), kActions - 1);  // until the desktop answers
  const auto asked = keyboard().desktop_asked();
  ASSERT_EQ(asked.size(), kActions - 1);
  EXPECT_EQ(asked[0].id, "answer-latest");
  EXPECT_EQ(asked[0].description, "Answer the latest question");
  EXPECT_EQ(asked[0].modifiers, kCtrl | kShift);
  EXPECT_EQ(asked[0].keysym, std::uint32_t(XK_space));

  // The desktop's words for the others: its own form, its settings' and ours all name them.
  std::vector<std::pair<std::string, std::string>> granted;
  for (const auto& a : asked) granted.emplace_back(a.id, map[a.id]);
  granted[0].second = "Meta+A";        // answer-latest, moved by the user
  granted[1].second = "";              // listen-toggle, no key
  granted.erase(granted.begin() + 2);  // session-end, left out
  granted[2].second = "Ctrl+Alt+C";    // overlay-click-through, as asked
  granted[3].second = "CTRL+ALT+equal";
  granted[4].second = "Ctrl+Alt+-";
  keyboard().take(kCtrl | kShift, XK_e, "HotKey already registered: ctrl+shift+e");
  keyboard().answer_desktop(granted);
  const std::string report =
      "answer-latest (ctrl+shift+space): the desktop bound it to Meta+A (grabbed as well: it "
      "works while an X11 window has the focus); "
      "listen-toggle (ctrl+shift+l): the desktop bound no key to it (grabbed instead: it works "
      "while an X11 window has the focus); "
      "session-end (ctrl+shift+e): the desktop did not bind it, and the grab failed: HotKey "
      "already registered: ctrl+shift+e; "
      "retry-rte (ctrl+alt+bogus): unknown key 'bogus'";
  EXPECT_EQ(h.state().hotkey_errors.get(), report);
  // The map's combination of an action the desktop keeps on another key is grabbed as well.
  EXPECT_EQ(keyboard().grabbed(), (std::vector<std::pair<std::uint8_t, std::uint32_t>>{
                                      {kCtrl | kShift, XK_space}, {kCtrl | kShift, XK_l}}));
  EXPECT_EQ(app::desktop_unbound_actions(h.app()),
            (std::vector<std::string>{"listen-toggle", "session-end"}));

  ASSERT_TRUE(keyboard().press_desktop("push-to-talk", true));
  EXPECT_TRUE(h.state().ptt_held->load());
  ASSERT_TRUE(keyboard().press_desktop("push-to-talk", false));
  ASSERT_TRUE(keyboard().press_desktop("overlay-toggle", true));
  ASSERT_TRUE(keyboard().press_desktop("overlay-toggle", false));
  ASSERT_TRUE(keyboard().press(kCtrl | kShift, XK_l, true));
  EXPECT_EQ(h.events().names(), (std::vector<std::string>{"ptt", "ptt", "hotkey"}));
  EXPECT_FALSE(h.state().ptt_held->load());
  EXPECT_EQ(h.shell().state("overlay")->visible, true);

  // The same map again (a focus retry, a keyboard change) is not asked again: the desktop's
  // answer stands, and the grabs are taken anew.
  keyboard().release_taken();
  EXPECT_EQ(register_map(map),
            fail("answer-latest (ctrl+shift+space): the desktop bound it to Meta+A (grabbed as "
                 "well: it works while an X11 window has the focus); "
                 "listen-toggle (ctrl+shift+l): the desktop bound no key to it (grabbed instead: "
                 "it works while an X11 window has the focus); "
                 "session-end (ctrl+shift+e): the desktop did not bind it (grabbed instead: it "
                 "works while an X11 window has the focus); "
                 "retry-rte (ctrl+alt+bogus): unknown key 'bogus'"));
  EXPECT_EQ(keyboard().grabbed().size(), 3u);
  EXPECT_EQ(keyboard().desktop_requests(), 1);
  // Suspended, the grabs go, but the desktop keeps its bindings (Plasma 5.27 would give a later
  // request none of their keys): their presses run nothing until the suspension ends. Resumed,
  // the file's map is asked for, within the same bindings.
  EXPECT_EQ(h.call("hotkeys_suspend", R"({"on":true})"), "null");
  EXPECT_EQ(keyboard().desktop_asked().size(), kActions - 1);
  EXPECT_TRUE(keyboard().grabbed().empty());
  h.events().clear();
  ASSERT_TRUE(keyboard().press_desktop("overlay-toggle", true));
  ASSERT_TRUE(keyboard().press_desktop("push-to-talk", true));
  EXPECT_EQ(h.shell().state("overlay")->visible, true);
  EXPECT_FALSE(h.state().ptt_held->load());
  EXPECT_EQ(h.events().names(), std::vector<std::string>{});
  EXPECT_EQ(h.call("hotkeys_suspend", R"({"on":false})"), "null");
  EXPECT_EQ(keyboard().desktop_asked().size(), kActions);
  EXPECT_EQ(keyboard().desktop_requests(), 2);
  ASSERT_TRUE(keyboard().press_desktop("overlay-toggle", true));
  EXPECT_EQ(h.shell().state("overlay")->visible, false);
}

// A desktop that binds nothing (it answers with no shortcuts, as Plasma 5.27's portal answers a
// binding) or refuses them all (GNOME's portal front end handing them to the KDE backend): every
// action stays grabbed, the errors say why each one is not the desktop's, and the notice gives
// the `tolm --action` advice for them.
TEST_F(Hotkeys, ADesktopThatBindsNothingLeavesEveryActionGrabbed) {
  struct Case {
    const char* name;
    Result<std::vector<std::pair<std::string, std::string>>> answer;
    const char* reason;
  };
  const Case cases[] = {
      {"binds nothing", std::vector<std::pair<std::string, std::string>>{},
       "the desktop did not bind it"},
      {"refuses", fail(std::string("the desktop refused the shortcuts")),
       "the desktop refused the shortcuts"},
  };
  keyboard().offer_desktop_shortcuts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.events().clear();
    ASSERT_TRUE(register_map({}));  // a fresh request
    ASSERT_TRUE(register_map(app::default_hotkey_bindings()));
    keyboard().answer_desktop(c.answer);
    const std::string errors = h.state().hotkey_errors.get();
    EXPECT_EQ(keyboard().grabbed().size(), kActions);
    EXPECT_TRUE(errors.starts_with(fmt::format(
        "answer-latest (ctrl+shift+space): {} (grabbed instead: it works while an X11 window has "
        "the focus); listen-toggle (ctrl+shift+l): {} (grabbed instead",
        c.reason, c.reason)))
        << errors;
    EXPECT_EQ(std::ranges::count(errors, ';'), 20) << errors;
    ASSERT_TRUE(keyboard().press(kCtrl | kShift, XK_m, true));
    ASSERT_TRUE(keyboard().press(kCtrl | kShift, XK_m, false));
    EXPECT_EQ(h.events().names(), (std::vector<std::string>{"ptt", "ptt"}));

    const std::string notice =
        app::hotkey_notice(true, true, app::desktop_unbound_actions(h.app()));
    EXPECT_NE(notice.find("did not bind answer-latest, listen-toggle, "), std::string::npos)
        << notice;
    EXPECT_NE(notice.find("`tolm --action NAME`"), std::string::npos) << notice;
    EXPECT_NE(notice.find("NAME one of: answer-latest, listen-toggle, "), std::string::npos)
        << notice;
    EXPECT_NE(notice.find("Push-to-talk needs a held key"), std::string::npos) << notice;
  }
}

// What the recorder writes for a key: the symbol it gives unshifted on the active layout, named
// as the combinations name keys; the parser reads every such name back.
TEST_F(Hotkeys, TheRecordersKeyNameIsWhatTheLayoutGivesAndParsesBack) {
  // A German layout: z where the US one has y, sharp s beside the 0 key, a dead key after it;
  // a French one's ampersand on the 1 key; a Russian one's letters.
  keyboard().lay_out(29, XK_z);
  keyboard().lay_out(20, XK_ssharp);
  keyboard().lay_out(21, XK_dead_acute);
  keyboard().lay_out(10, XK_ampersand);
  keyboard().lay_out(59, XK_comma);
  keyboard().lay_out(46, XK_Cyrillic_de);
  keyboard().lay_out(94, XK_less);
  const std::pair<const char*, const char*> cases[] = {
      {"KeyY", "z"},
      {"Minus", "ssharp"},
      {"Equal", "dead_acute"},
      {"Digit1", "ampersand"},
      {"Comma", "comma"},
      {"KeyL", "Cyrillic_de"},
      {"IntlBackslash", "less"},
      {"KeyQ", ""},  // the layout gives nothing there
      {"F5", ""},
      {"Space", ""},
      {"bogus", ""},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(h.call("hotkey_key_name", fmt::format(R"({{"code":"{}"}})", code)),
              fmt::format("\"{}\"", name));
    if (*name == 0) continue;
    auto combo = app::parse_combination(std::string("ctrl+shift+") + name);
    ASSERT_TRUE(combo) << combo.error();
    EXPECT_EQ(app::combination_key_name(combo->keysym), name);
  }
  // Names that are no main key stay unknown.
  for (const char* text : {"ctrl+Shift_L", "ctrl+ISO_Level3_Shift", "ctrl+Caps_Lock"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(app::parse_combination(text));
  }
}

}  // namespace
}  // namespace tolm::test

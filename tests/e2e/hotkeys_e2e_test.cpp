// Hotkeys on a real X server: the program's grabs fire their actions for keys typed through
// XTEST, a combination another client holds is reported and still fires with forced hotkeys,
// push-to-talk follows the key, and the grabs move with the bindings and go with the program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/desktop.h"
#include "tests/e2e/fake_watcher.h"
#include "tests/e2e/hotkeys_program.h"
#include "tests/e2e/x_client.h"

namespace tolm::test::desktop {
namespace {

// Every processor kept busy while the object lives, as other programs would keep them.
struct BusyLoops {
  BusyLoops() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      loops.push_back(
          std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"}));
  }
  std::vector<std::unique_ptr<Child>> loops;
};

// A press of the overlay-toggle hotkey as soon as the main window can be seen shows the overlay,
// start after start on a busy machine: the windows are mapped only once set-up holds the grabs.
// (Set-up used to grab after the main window had been mapped, and a press in between went to
// that window and was lost; under load the gap lasts long enough to press in.)
TEST(HotkeysDesktop, OverlayToggleAsSoonAsTheMainWindowMapsShowsTheOverlay) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  XClient x;
  ASSERT_TRUE(x.connected());
  BusyLoops busy;
  for (int start = 1; start <= 5; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Program program;
    // Polled every few milliseconds, so the key goes down right after the map.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!x.viewable("Tolm") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(x.viewable("Tolm")) << "the main window did not appear";
    x.press({"Control_L", "Shift_L", "o"});
    EXPECT_TRUE(eventually([&] { return x.viewable("Tolm Overlay"); }, 20s))
        << "the overlay did not show within 20 s of the hotkey";
    program.process.kill();
  }
}

// The key code that has `keysym` in the keyboard's map.
int key_code(const std::string& keysym) {
  return std::atoi(capture(std::string(TOLM_KEY_PRESS) + " --code " + keysym).c_str());
}

// The key with `code` pressed with ctrl and shift held, whatever symbol it shows.
void press_code(int code) {
  capture(std::string(TOLM_KEY_PRESS) + " " + std::to_string(code) + " ctrl shift");
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HotkeysDesktop, RegisteredCombinationFiresAndMovesWithTheBindings) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  auto program = std::make_unique<Program>();
  ASSERT_TRUE(program->ready());
  EXPECT_EQ(program->call("hotkey_errors_get"), (json::Json{{"ok", ""}}));
  EXPECT_FALSE(program->overlay_visible());

  xdotool("key ctrl+shift+space");
  EXPECT_EQ(program->wait_event("hotkey"), "answer-latest");
  EXPECT_TRUE(program->overlay_visible());

  // Held: one press, then the release.
  xdotool("keydown ctrl+shift+m");
  EXPECT_EQ(program->wait_event("ptt", 1), true);
  xdotool("keyup ctrl+shift+m");
  EXPECT_EQ(program->wait_event("ptt", 2), false);

  // Suspending while push-to-talk is held lets it go.
  xdotool("keydown ctrl+shift+m");
  EXPECT_EQ(program->wait_event("ptt", 3), true);
  EXPECT_EQ(program->call("hotkeys_suspend", {{"on", true}}), (json::Json{{"ok", nullptr}}));
  EXPECT_EQ(program->wait_event("ptt", 4), false);
  xdotool("keyup ctrl+shift+m");
  EXPECT_EQ(program->call("hotkeys_suspend", {{"on", false}}), (json::Json{{"ok", nullptr}}));

  // New bindings: the new combination fires, the old one is free for another client.
  EXPECT_EQ(program->call("hotkeys_set", {{"hotkeys", {{"answer-latest", "ctrl+alt+a"}}}}),
            (json::Json{{"ok", nullptr}}));
  {
    Grabber other({"3", "space"});
    EXPECT_EQ(other.outcome(), "grabbed");
  }
  xdotool("key ctrl+alt+a");
  EXPECT_EQ(program->wait_event("hotkey", 2), "answer-latest");

  // Gone with the program.
  EXPECT_EQ(program->control.request({{"op", "quit"}, {"code", 0}}).value("ok", json::Json(1)),
            nullptr);
  EXPECT_EQ(program->process.wait_exit(30s), 0);
  Grabber after({"5", "a"});
  EXPECT_EQ(after.outcome(), "grabbed");
}

TEST(HotkeysDesktop, CombinationHeldElsewhereIsReportedAndForcedHotkeysStillFireIt) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  Grabber other({"3", "space"});
  ASSERT_EQ(other.outcome(), "grabbed");
  Program program;
  ASSERT_TRUE(program.ready());
  const auto errors = program.call("hotkey_errors_get");
  EXPECT_EQ(errors.value("ok", ""),
            "answer-latest (ctrl+shift+space): HotKey already registered: ctrl+shift+space")
      << errors;

  EXPECT_EQ(program.call("hotkey_force_set", {{"on", true}}), (json::Json{{"ok", nullptr}}));
  EXPECT_EQ(program.call("hotkey_force_get"), (json::Json{{"ok", true}}));
  // The reader thread starts on its own; a key typed before it listens is not seen.
  ASSERT_TRUE(eventually([&] {
    xdotool("key ctrl+shift+space");
    return program.wait_event("hotkey", 1, 2s).is_string();
  }));
  const auto first = program.hotkeys_heard().size();
  EXPECT_GE(first, 1u);
  // A combination the program grabbed itself fires once, through its grab; the hook's later
  // post for ctrl+shift+space comes after anything it would have posted for it.
  xdotool("key ctrl+shift+l");
  EXPECT_EQ(program.wait_event("hotkey", static_cast<int>(first) + 1), "listen-toggle");
  xdotool("key ctrl+shift+space");
  EXPECT_EQ(program.wait_event("hotkey", static_cast<int>(first) + 2), "answer-latest");
  auto heard = program.hotkeys_heard();
  heard.erase(heard.begin(), heard.begin() + static_cast<long>(first));
  EXPECT_EQ(heard, (std::vector<std::string>{"listen-toggle", "answer-latest"}));
}

// A layout switch moves key symbols to other key codes; the grabs follow the symbols, so the
// combination still fires.
TEST(HotkeysDesktop, GrabsFollowTheKeyWhenTheLayoutMovesIt) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  Program program;
  ASSERT_TRUE(program.ready());
  xdotool("key ctrl+shift+space");
  ASSERT_EQ(program.wait_event("hotkey"), "answer-latest");

  const std::string moved = capture(std::string(TOLM_KEY_MOVER) + " space");
  ASSERT_FALSE(moved.empty());
  // The program hears of the change on its own time; until then the key goes elsewhere.
  ASSERT_TRUE(eventually([&] {
    xdotool("key ctrl+shift+space");
    return program.wait_event("hotkey", 2, 1s).is_string();
  }));
  EXPECT_EQ(program.hotkeys_heard(), (std::vector<std::string>{"answer-latest", "answer-latest"}));
  EXPECT_EQ(program.call("hotkey_errors_get"), (json::Json{{"ok", ""}}));
}

// Another program holds ctrl+shift+y; the German layout puts z on that key: the program's
// ctrl+shift+z is lost there and says so as a failed registration does, once, and the page's
// warning shows it; back on the first layout it holds again.
TEST(HotkeysDesktop, ACombinationLostToALayoutChangeIsReportedLikeAFailedRegistration) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  Grabber other({"3", "y"});
  ASSERT_EQ(other.outcome(), "grabbed");
  const std::string log = env("XDG_RUNTIME_DIR") + "/program.log";
  Program program(log);
  ASSERT_TRUE(program.ready());
  ASSERT_EQ(program.call("hotkeys_set", {{"hotkeys", {{"snap-add", "ctrl+shift+z"}}}}),
            (json::Json{{"ok", nullptr}}));
  ASSERT_EQ(program.call("hotkey_errors_get"), (json::Json{{"ok", ""}}));

  const std::string lost = "snap-add (ctrl+shift+z): HotKey already registered: ctrl+shift+z";
  capture("setxkbmap de");
  EXPECT_TRUE(eventually([&] { return program.call("hotkey_errors_get").value("ok", "") == lost; }))
      << program.call("hotkey_errors_get");
  // The focus retry keeps trying, and the page's warning follows at its next focus.
  std::string main_id;
  for (const auto& w :
       program.control.request({{"op", "windows"}}).value("ok", json::Json::array()))
    if (w.value("label", "") == "main") main_id = std::to_string(w["xid"].get<unsigned long>());
  xdotool("windowminimize " + main_id);
  ASSERT_TRUE(eventually([&] { return !is_viewable(main_id); }));
  xdotool("windowactivate --sync " + main_id);
  EXPECT_TRUE(page_holds(program.control, "main",
                         "const w = document.querySelector('.hk-warn-head');\n"
                         "return !!w && w.textContent.includes("
                         "'1 shortcut unavailable — everything else works.');",
                         30s));
  // The other combinations stay where they belong.
  xdotool("key ctrl+shift+l");
  EXPECT_EQ(program.wait_event("hotkey"), "listen-toggle");

  capture("setxkbmap us");
  EXPECT_TRUE(eventually([&] { return program.call("hotkey_errors_get").value("ok", "x") == ""; }));
  xdotool("key ctrl+shift+z");
  EXPECT_EQ(program.wait_event("hotkey", 2), "snap-add");
  const std::string written = read_text(log);
  EXPECT_EQ(count_of(written, "some hotkeys failed to register"), 1) << written;
  EXPECT_EQ(count_of(written, "tavik: some hotkeys failed to register: " + lost + "\n"), 1)
      << written;
}

// The bindings are registered anew after every layout change, by letting go of all and grabbing
// each again: a combination is let go of only once it is grabbed again. Another program asking
// for it all the while never gets it (a press then would go to the focused window, and the
// program's grab would fail).
TEST(HotkeysDesktop, RegisteringAnewKeepsEachCombinationHeldThroughout) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  Program program;
  ASSERT_TRUE(program.ready());
  const json::Json bindings = {{"hotkeys", {{"snap-add", "ctrl+shift+z"}}}};
  ASSERT_EQ(program.call("hotkeys_set", bindings), (json::Json{{"ok", nullptr}}));
  std::atomic<bool> done = false;
  int tries = 0, taken = 0;
  std::thread other([&] {
    XClient x;
    while (!done) {
      ++tries;
      if (x.try_grab({"Control_L", "Shift_L", "z"})) ++taken;
    }
  });
  int failed = 0;
  for (int i = 0; i < 40; ++i)
    if (program.call("hotkeys_set", bindings) != json::Json{{"ok", nullptr}}) ++failed;
  done = true;
  other.join();
  EXPECT_GT(tries, 40);
  EXPECT_EQ(taken, 0) << "of " << tries << " tries";
  EXPECT_EQ(failed, 0);
  xdotool("key ctrl+shift+z");
  EXPECT_EQ(program.wait_event("hotkey"), "snap-add");
}

// With two layouts at once the grabs follow the active group: a letter's combination is the key
// that shows the letter now, not the first layout's key for it.
TEST(HotkeysDesktop, GrabsFollowTheActiveGroupOfTwoLayouts) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  Program program;
  ASSERT_TRUE(program.ready());
  ASSERT_EQ(program.call("hotkeys_set", {{"hotkeys", {{"snap-add", "ctrl+shift+z"}}}}),
            (json::Json{{"ok", nullptr}}));
  // On the US layout: z's key and the key that shows y there (z on the German one).
  const int z_key = key_code("z"), y_key = key_code("y"), l_key = key_code("l");
  ASSERT_GT(z_key, 0);
  ASSERT_GT(y_key, 0);
  capture("setxkbmap -layout us,de");

  int heard = 0;
  press_code(z_key);
  ASSERT_EQ(program.wait_event("hotkey", ++heard), "snap-add");
  // Makes `group` active and presses `key` until the program, which hears of the switch on its
  // own time, answers it.
  auto switch_to = [&](int group, int key) {
    capture(std::string(TOLM_KEY_PRESS) + " --group " + std::to_string(group));
    const bool answered = eventually([&] {
      press_code(key);
      if (!program.wait_event("hotkey", heard + 1, 1s).is_string()) return false;
      ++heard;
      return true;
    });
    return answered && program.hotkeys_heard().back() == "snap-add";
  };

  ASSERT_TRUE(switch_to(1, y_key));
  // The first layout's z key shows y now: nothing of the program's; l still fires.
  press_code(z_key);
  press_code(l_key);
  EXPECT_EQ(program.wait_event("hotkey", ++heard), "listen-toggle");
  EXPECT_EQ(program.hotkeys_heard().size(), std::size_t(heard)) << program.hotkeys_heard().size();

  EXPECT_TRUE(switch_to(0, z_key));
  EXPECT_EQ(program.call("hotkey_errors_get"), (json::Json{{"ok", ""}}));
}

// While the page records a combination the hotkeys are suspended. Pressing a combination that
// another program grabbed moves the keyboard to that program and back, which GTK reports as the
// main window losing and regaining the focus; that is no focus gain, and the suspension holds:
// a bound combination typed then runs nothing.
TEST(HotkeysDesktop, AnotherProgramsGrabLeavesASuspensionInPlace) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  Grabber other({"3", "space"});
  ASSERT_EQ(other.outcome(), "grabbed");
  Program program;
  ASSERT_TRUE(program.ready());
  ASSERT_NE(program.call("hotkey_errors_get").value("ok", ""), "");  // the focus retry is armed
  std::string main_id;
  for (const auto& w :
       program.control.request({{"op", "windows"}}).value("ok", json::Json::array()))
    if (w.value("label", "") == "main") main_id = std::to_string(w["xid"].get<unsigned long>());
  ASSERT_TRUE(eventually([&] { return capture("xdotool getactivewindow") == main_id + "\n"; }));

  ASSERT_EQ(program.call("hotkeys_suspend", {{"on", true}}), (json::Json{{"ok", nullptr}}));
  xdotool("key ctrl+shift+space");
  xdotool("key ctrl+shift+l");
  // Resumed, a combination fires again; anything the suspended one had run would come first.
  EXPECT_NE(program.call("hotkeys_suspend", {{"on", false}}), (json::Json{{"ok", nullptr}}));
  xdotool("key ctrl+shift+e");
  EXPECT_EQ(program.wait_event("hotkey"), "session-end");
  EXPECT_EQ(program.hotkeys_heard(), (std::vector<std::string>{"session-end"}));
}

// Settings → Hotkeys → Record on a German and a French layout: the field reads the symbol the
// pressed key gives there (its unshifted level), Apply stores it, and the binding fires on that
// same key. (The recorder used to name keys by their US places: the German Z key read "y", and
// the binding then fired on the key labelled Y.)
TEST(HotkeysDesktop, RecordingWritesTheKeyThePressedKeyGivesOnTheActiveLayout) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  struct Case {
    const char* layout;
    const char* us_key;  // the key's place, by what the US layout gives there
    std::vector<std::string> held;
    const char* recorded;
  };
  const Case cases[] = {
      {"de", "y", {"ctrl", "shift"}, "ctrl+shift+z"},
      {"de", "minus", {"ctrl", "alt"}, "ctrl+alt+ssharp"},
      {"fr", "q", {"ctrl", "alt"}, "ctrl+alt+a"},
      {"fr", "semicolon", {"ctrl", "alt"}, "ctrl+alt+m"},
      {"fr", "1", {"ctrl", "alt"}, "ctrl+alt+ampersand"},
  };
  capture("setxkbmap us");
  std::map<std::string, int> codes;
  for (const auto& c : cases) codes[c.us_key] = key_code(c.us_key);
  Program program;
  ASSERT_TRUE(program.ready());
  const std::string main_id = main_window_id(program);
  int heard = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.recorded);
    capture(std::string("setxkbmap ") + c.layout);
    xdotool("windowactivate --sync " + main_id);
    ASSERT_TRUE(start_recording(program, "retry-wa"));
    std::string keys = std::string(TOLM_KEY_PRESS) + " " + std::to_string(codes[c.us_key]);
    for (const auto& m : c.held) keys += " " + m;
    capture(keys);
    EXPECT_TRUE(page_holds(program.control, "main",
                           std::string("return document.querySelector(\"[data-hotkey='retry-wa'] "
                                       "input\").value === '") +
                               c.recorded + "';",
                           30s));
    auto r = program.control.js(
        "main", "document.querySelector(\"[data-action='apply-hotkeys']\").click(); return true;");
    ASSERT_EQ(r.value("ok", json::Json()), true) << r;
    ASSERT_TRUE(eventually([&] {
      auto map = program.call("hotkeys_get").value("ok", json::Json::object());
      return map.value("retry-wa", "") == c.recorded;
    }));
    // The key the user pressed fires it.
    capture(keys);
    EXPECT_EQ(program.wait_event("hotkey", ++heard), "retry-wa");
    heard = static_cast<int>(program.hotkeys_heard().size());
  }
  capture("setxkbmap us");
}

// On a German layout AltGr+E types € and Ctrl+AltGr+Q types @: Record keeps waiting for both and
// says AltGr combinations can't be used, writes nothing, and takes the next combination pressed
// without AltGr. (It wrote e and ctrl+q, which Apply then grabbed from every program.)
TEST(HotkeysDesktop, ARecordingNeverWritesAnAltGrCombinationWithoutAltGr) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  capture("setxkbmap us");
  const int e = key_code("e"), q = key_code("q"), y = key_code("y");
  capture("setxkbmap de");
  Program program;
  ASSERT_TRUE(program.ready());
  xdotool("windowactivate --sync " + main_window_id(program));
  ASSERT_TRUE(start_recording(program, "retry-wa"));
  const std::string waits =
      "return document.querySelector(\"[data-record='retry-wa']\").textContent === 'Press keys…' "
      "&& (document.querySelector(\"[data-hotkey='retry-wa'] [data-record-hint]\")?.textContent "
      "?? '').startsWith(\"AltGr combinations can't be used\");";
  for (const auto& keys :
       std::vector<std::string>{std::to_string(e) + " altgr", std::to_string(q) + " ctrl altgr"}) {
    SCOPED_TRACE(keys);
    capture(std::string(TOLM_KEY_PRESS) + " " + keys);
    EXPECT_TRUE(page_holds(program.control, "main", waits, 30s));
  }
  capture(std::string(TOLM_KEY_PRESS) + " " + std::to_string(y) + " ctrl shift");
  EXPECT_TRUE(page_holds(program.control, "main",
                         "return document.querySelector(\"[data-hotkey='retry-wa'] input\").value "
                         "=== 'ctrl+shift+z' && !document.querySelector('[data-record-hint]');",
                         30s));
  capture("setxkbmap us");
}

// A combination whose symbol the layout types only with Shift (or another level's modifier) is
// the keys that type it: with the German layout, ctrl+alt+equal is ctrl+alt+shift+0, and
// ctrl+alt+0 alone runs nothing; on the French one, ctrl+alt+minus is the 6 key, which gives the
// minus unshifted. A symbol the layout lacks is reported, and the page's warning names that
// cause.
TEST(HotkeysDesktop, ACombinationIsTheKeysThatTypeItsSymbolOnTheLayout) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  capture("setxkbmap us");
  const int zero = key_code("0"), six = key_code("6"), l = key_code("l");
  Program program;
  ASSERT_TRUE(program.ready());
  ASSERT_EQ(program.call("hotkeys_set", {{"hotkeys", {{"retry-wa", "ctrl+alt+backquote"}}}}),
            (json::Json{{"ok", nullptr}}));

  capture("setxkbmap de");
  const std::string lost =
      "retry-wa (ctrl+alt+backquote): no key for 'ctrl+alt+grave' on this keyboard";
  ASSERT_TRUE(eventually([&] { return program.call("hotkey_errors_get").value("ok", "") == lost; }))
      << program.call("hotkey_errors_get");
  // Whatever ctrl+alt+0 ran would come before the listen toggle.
  capture(std::string(TOLM_KEY_PRESS) + " " + std::to_string(zero) + " ctrl alt");
  capture(std::string(TOLM_KEY_PRESS) + " " + std::to_string(l) + " ctrl shift");
  EXPECT_EQ(program.wait_event("hotkey", 1), "listen-toggle");
  capture(std::string(TOLM_KEY_PRESS) + " " + std::to_string(zero) + " ctrl alt shift");
  EXPECT_EQ(program.wait_event("hotkey", 2), "overlay-opacity-up");
  EXPECT_EQ(program.hotkeys_heard(),
            (std::vector<std::string>{"listen-toggle", "overlay-opacity-up"}));

  // The warning box on the Session tab tells the cause.
  const std::string main_id = main_window_id(program);
  xdotool("windowminimize " + main_id);
  ASSERT_TRUE(eventually([&] { return !is_viewable(main_id); }));
  xdotool("windowactivate --sync " + main_id);
  EXPECT_TRUE(page_holds(program.control, "main",
                         "const w = document.querySelector('.hk-warn');\n"
                         "return !!w && w.textContent.includes('no such key on this keyboard "
                         "layout') && w.querySelector('.hk-warn-tip').textContent.startsWith("
                         "'This keyboard layout has no key for it');",
                         30s));

  capture("setxkbmap fr");
  ASSERT_TRUE(eventually([&] {
    capture(std::string(TOLM_KEY_PRESS) + " " + std::to_string(six) + " ctrl alt");
    return program.wait_event("hotkey", 3, 1s).is_string();
  }));
  EXPECT_EQ(program.hotkeys_heard().back(), "overlay-opacity-down");
  capture("setxkbmap us");
}

// Settings → Hotkeys → Record, then the main window closed to the tray or minimised, as the
// user leaves it: the recording ends, and the hotkeys fire again while the window is away.
TEST(HotkeysDesktop, ARecordingLeftOpenEndsWhenTheMainWindowGoesOutOfSight) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  XClient x;
  ASSERT_TRUE(x.connected());
  // A tray to close the main window to: without one, closing ends the program.
  FakeWatcher tray;
  Program program;
  ASSERT_TRUE(program.ready());
  ASSERT_TRUE(eventually([&] { return tray.host_asked() > 0; }));
  unsigned long main = 0;
  for (const auto& w :
       program.control.request({{"op", "windows"}}).value("ok", json::Json::array()))
    if (w.value("label", "") == "main") main = w["xid"].get<unsigned long>();
  ASSERT_NE(main, 0u);
  const std::string main_id = std::to_string(main);

  struct Way {
    const char* name;
    std::function<void()> leave;
    const char* key;  // with ctrl+shift
    const char* action;
  };
  const std::vector<Way> ways = {
      {"closed", [&] { x.request_close(main); }, "l", "listen-toggle"},
      {"minimised", [&] { xdotool("windowminimize " + main_id); }, "e", "session-end"},
  };
  int heard = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    xdotool("windowactivate --sync " + main_id);
    ASSERT_TRUE(eventually([&] { return x.active_window() == main; }));
    auto r = program.control.js(
        "main",
        "document.querySelector(\"[data-tab='settings']\").click();\n"
        "for (let i = 0; i < 100 && !document.querySelector(\"[data-record='panic-hide']\"); i++)\n"
        "  await new Promise((done) => setTimeout(done, 50));\n"
        "document.querySelector(\"[data-block='hotkeys']\").open = true;\n"
        "document.querySelector(\"[data-record='panic-hide']\").click();\n"
        "return true;");
    ASSERT_EQ(r["ok"], true) << r;
    ASSERT_TRUE(page_holds(program.control, "main",
                           "return document.querySelector(\"[data-record='panic-hide']\")"
                           ".textContent === 'Press keys…';",
                           30s));
    way.leave();
    ASSERT_TRUE(eventually([&] { return !is_viewable(main_id); }));
    // Typed once the window manager has moved the keyboard off the window that went, as a
    // user's next key would be.
    ASSERT_TRUE(eventually([&] { return capture("xdotool getwindowfocus") != main_id + "\n"; }));
    xdotool(std::string("key ctrl+shift+") + way.key);
    EXPECT_EQ(program.wait_event("hotkey", heard + 1), way.action);
    heard = static_cast<int>(program.hotkeys_heard().size());
    EXPECT_TRUE(page_holds(program.control, "main",
                           "return document.querySelector(\"[data-record='panic-hide']\")"
                           ".textContent === 'Record';",
                           30s));
    // Back for the next way: the tray's "Show Tolm" does the same.
    Child second({TOLM_TEST_HOST}, {"TOLM_TEST_CONTROL=" + program.path + "-unused"});
    ASSERT_EQ(second.wait_exit(30s), 0);
    ASSERT_TRUE(eventually([&] { return is_viewable(main_id); }));
  }
}

}  // namespace
}  // namespace tolm::test::desktop

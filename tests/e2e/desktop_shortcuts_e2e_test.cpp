// Where a Wayland desktop binds shortcuts itself, through its GlobalShortcuts portal (a scripted
// one on the session bus): what the program asks of it, what it grabs besides, what the errors
// and the notice say, and the keys of Plasma 5.27 as measured across starts, a recording and a
// changed hotkey.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/desktop.h"
#include "tests/e2e/hotkeys_program.h"
#include "tests/support/portal/fake_portal.h"

namespace tolm::test::desktop {
namespace {

using test::FakeShortcutsPortal;

// Once the desktop has answered, the program holds no grab of its own and reports no error.
void holds_no_grab(Program& program) {
  EXPECT_TRUE(eventually([&] { return Grabber({"3", "o"}).outcome() == "grabbed"; }));
  EXPECT_EQ(program.call("hotkey_errors_get"), (json::Json{{"ok", ""}}));
}

// The desktop's keys of `session` run the program's actions: overlay-toggle shows the overlay,
// push-to-talk follows its press and release.
void desktop_keys_run_the_actions(FakeShortcutsPortal& portal, const std::string& session,
                                  Program& program) {
  portal.key(session, "overlay-toggle", true);
  portal.key(session, "overlay-toggle", false);
  EXPECT_TRUE(eventually([&] { return program.overlay_visible(); }));
  portal.key(session, "push-to-talk", true);
  EXPECT_EQ(program.wait_event("ptt", 1), json::Json(true));
  portal.key(session, "push-to-talk", false);
  EXPECT_EQ(program.wait_event("ptt", 2), json::Json(false));
}

// In a Wayland session whose desktop binds shortcuts itself (a scripted GlobalShortcuts portal
// on the session bus, as KDE Plasma's): the program asks it for every action at start, a press
// there runs the action, push-to-talk follows its press and release, and where the desktop bound
// another key the hotkey errors say so (and the program's combination is grabbed as well).
TEST(HotkeysDesktop, WhereTheDesktopBindsShortcutsItsPortalCarriesThem) {
  FakeShortcutsPortal portal(env("DBUS_SESSION_BUS_ADDRESS"));
  portal.script_bind(0, {{"answer-latest", "Meta+A"}});
  Program program("", {"XDG_SESSION_TYPE=wayland"});
  ASSERT_TRUE(program.ready());
  ASSERT_TRUE(portal.wait_binds(1));
  const auto asked = portal.binds()[0];
  EXPECT_EQ(asked.size(), program.actions());
  EXPECT_NE(
      std::ranges::find(
          asked, FakeShortcutsPortal::Asked{"push-to-talk", "Push to talk (hold)", "CTRL+SHIFT+m"}),
      asked.end());
  const std::string session = portal.sessions().back();

  desktop_keys_run_the_actions(portal, session, program);

  json::Json errors;
  EXPECT_TRUE(eventually([&] {
    errors = program.call("hotkey_errors_get");
    return errors.value("ok", "") ==
           "answer-latest (ctrl+shift+space): the desktop bound it to Meta+A (grabbed as well: it "
           "works while an X11 window has the focus)";
  })) << errors;
  EXPECT_NE(program.call("hotkey_notice_get").value("ok", "").find("your desktop binds"),
            std::string::npos);
}

// Every action ends bound by the desktop or grabbed. Plasma 5.27's portal reads the shortcuts only
// from CreateSession's options: there it binds them all, nothing is left to the grabs, and
// overlay-toggle and push-to-talk come through its Activated and Deactivated. A portal that binds
// nothing, or one that refuses (GNOME's portal front end handing them to the KDE backend): every
// action stays grabbed, so a key typed into an X11 window fires it, and the errors, the page's
// warning and the notice say so, the notice with the `tolm --action NAME` advice. (The program
// used to send the shortcuts only with BindShortcuts and to give up every grab where the portal
// offered global shortcuts: no hotkey at all.)
TEST(HotkeysDesktop, EveryActionIsBoundByTheDesktopOrGrabbed) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  using Reads = FakeShortcutsPortal::Reads;
  struct Case {
    const char* name;
    Reads reads;
    unsigned code;
    const char* reason;  // none: the desktop binds every action
  };
  const Case cases[] = {
      {"Plasma 5.27", Reads::kCreateSession, 0, nullptr},
      {"binds nothing", Reads::kNothing, 0, "the desktop did not bind it"},
      {"refuses", Reads::kBind, 2, "the desktop refused the shortcuts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShortcutsPortal portal(env("DBUS_SESSION_BUS_ADDRESS"));
    portal.script_reads(c.reads);
    portal.script_bind(c.code);
    Program program("", {"XDG_SESSION_TYPE=wayland"});
    ASSERT_TRUE(program.ready());
    ASSERT_TRUE(eventually([&] { return !portal.sessions().empty(); }));
    ASSERT_EQ(portal.created().size(), 1u);
    const std::size_t actions = program.actions();
    EXPECT_EQ(portal.created()[0].size(), actions);
    if (!c.reason) {
      holds_no_grab(program);
      const std::string session = portal.sessions().back();
      desktop_keys_run_the_actions(portal, session, program);
      const std::string notice = program.call("hotkey_notice_get").value("ok", "");
      EXPECT_NE(notice.find("your desktop binds"), std::string::npos) << notice;
      EXPECT_EQ(notice.find("--action"), std::string::npos) << notice;
      continue;
    }
    const std::string first = fmt::format(
        "answer-latest (ctrl+shift+space): {} (grabbed instead: it works while an X11 window has "
        "the focus); ",
        c.reason);
    json::Json errors;
    EXPECT_TRUE(eventually([&] {
      errors = program.call("hotkey_errors_get");
      return errors.value("ok", "").starts_with(first);
    })) << errors;
    const std::string text = errors.value("ok", "");
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(text, ';')), actions - 1) << text;
    EXPECT_EQ(static_cast<std::size_t>(count_of(text, "(grabbed instead")), actions) << text;
    xdotool("key ctrl+shift+o");
    EXPECT_TRUE(eventually([&] { return program.overlay_visible(); }));
    xdotool("keydown ctrl+shift+m");
    EXPECT_EQ(program.wait_event("ptt", 1), json::Json(true));
    xdotool("keyup ctrl+shift+m");
    EXPECT_EQ(program.wait_event("ptt", 2), json::Json(false));
    const std::string notice = program.call("hotkey_notice_get").value("ok", "");
    EXPECT_NE(notice.find("did not bind answer-latest, listen-toggle, "), std::string::npos)
        << notice;
    EXPECT_NE(notice.find("`tolm --action NAME`"), std::string::npos) << notice;
    // It bound none: the notice does not say it binds them.
    EXPECT_EQ(notice.find("your desktop binds"), std::string::npos) << notice;
    // The page reads the errors and the notice again when its window gains the focus.
    const std::string main_id = main_window_id(program);
    xdotool("windowminimize " + main_id);
    ASSERT_TRUE(eventually([&] { return !is_viewable(main_id); }));
    xdotool("windowactivate --sync " + main_id);
    EXPECT_TRUE(
        page_holds(program.control, "main",
                   "const w = document.querySelector('.hk-warn');\n"
                   "return !!w && w.textContent.includes('" +
                       std::to_string(actions) +
                       " shortcuts unavailable') && "
                       "w.textContent.includes('not bound by the desktop — works while an X11 "
                       "window has the focus') && !!w.querySelector('[data-hotkey-notice]') && "
                       "w.querySelector('[data-hotkey-notice]').textContent.includes("
                       "'tolm --action NAME');",
                   30s));
  }
}

// The program's combination in the desktop's form, as it asks for it: "CTRL+SHIFT+m".
std::string desktop_form(const std::string& combination) {
  std::string out;
  std::size_t start = 0;
  while (start <= combination.size()) {
    const std::size_t plus = std::min(combination.find('+', start), combination.size());
    std::string token = combination.substr(start, plus - start);
    if (plus < combination.size())
      for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += (out.empty() ? "" : "+") + token;
    start = plus + 1;
  }
  return out;
}

// What a user's key does on a desktop with a shortcut service (the scripted Plasma): a key it
// holds goes to it, and any other to the X server, where the program's grabs see it.
void press(FakeShortcutsPortal& portal, const std::string& combination, bool down) {
  if (!portal.press(desktop_form(combination), down))
    xdotool(std::string(down ? "keydown " : "keyup ") + combination);
}

// Presses each action's combination of `map` and sees the action run: the page hears the
// action (`hotkey`, `ptt`, `click-through`) or the overlay toggles. Panic-hide and solve-region,
// which take the windows or the screen away, go the same path unchecked. `heard` counts the
// events of each kind so far.
bool fires_every_action(Program& program, FakeShortcutsPortal& portal,
                        const std::map<std::string, std::string>& map,
                        std::map<std::string, int>& heard) {
  for (const auto& [action, combination] : map) {
    SCOPED_TRACE(action + " on " + combination);
    if (action == "panic-hide" || action == "solve-region") continue;
    if (action == "overlay-toggle") {
      const bool shown = program.overlay_visible();
      press(portal, combination, true);
      press(portal, combination, false);
      const bool flipped = eventually([&] { return program.overlay_visible() != shown; });
      EXPECT_TRUE(flipped);
      if (!flipped) return false;
      continue;
    }
    const std::string event = action == "push-to-talk"            ? "ptt"
                              : action == "overlay-click-through" ? "click-through"
                                                                  : "hotkey";
    press(portal, combination, true);
    const json::Json got = program.wait_event(event, ++heard[event]);
    press(portal, combination, false);
    const json::Json want = event == "hotkey" ? json::Json(action) : got;
    EXPECT_TRUE(!got.is_null() && got == want) << got;
    if (got.is_null() || got != want) return false;
    if (action == "push-to-talk") {
      EXPECT_EQ(got, json::Json(true));
      const json::Json released = program.wait_event(event, ++heard[event]);
      EXPECT_EQ(released, json::Json(false));
      if (released != json::Json(false)) return false;
    }
  }
  return true;
}

// On Plasma 5.27 as measured (a scripted portal with its shortcut service: a component per
// session token, keys kept by the component that had them first, answers that repeat the keys
// asked for): every action fires at the first start and at the second, after a recording
// cancelled with Escape, and after one hotkey was changed, the changed one on its new key.
// (The program named each session anew: from the second start, and after any recording or
// change, the keys stayed with a component no session of its own belonged to, and no hotkey
// fired while the hotkey errors said all were bound.)
TEST(HotkeysDesktop, OnPlasmaEveryActionFiresAtEachStartAfterARecordingAndAChange) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  FakeShortcutsPortal portal(env("DBUS_SESSION_BUS_ADDRESS"));
  portal.script_reads(FakeShortcutsPortal::Reads::kCreateSession);
  std::map<std::string, std::string> defaults;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Program program("", {"XDG_SESSION_TYPE=wayland"});
    ASSERT_TRUE(program.ready());
    std::map<std::string, int> heard;
    auto map = program.call("hotkeys_get").value("ok", json::Json::object());
    ASSERT_EQ(map.size(), 21u) << map;
    defaults = map.get<std::map<std::string, std::string>>();
    // Once the desktop's answer is in, nothing is left to the grabs.
    ASSERT_TRUE(
        eventually([&] { return portal.sessions().size() == static_cast<std::size_t>(start); }));
    holds_no_grab(program);
    ASSERT_TRUE(fires_every_action(program, portal, defaults, heard));
    if (start == 1) continue;

    // Record, cancelled with Escape.
    const std::string main_id = main_window_id(program);
    xdotool("windowactivate --sync " + main_id);
    ASSERT_TRUE(start_recording(program, "panic-hide"));
    xdotool("key Escape");
    ASSERT_TRUE(page_holds(program.control, "main",
                           "return document.querySelector(\"[data-record='panic-hide']\")"
                           ".textContent === 'Record';",
                           30s));
    ASSERT_TRUE(fires_every_action(program, portal, defaults, heard));

    // One hotkey changed: the desktop keeps the key it gave, and the new one is grabbed as well.
    ASSERT_EQ(program.call("hotkeys_set", {{"hotkeys", {{"push-to-talk", "ctrl+shift+y"}}}}),
              (json::Json{{"ok", nullptr}}));
    const std::string kept =
        "push-to-talk (ctrl+shift+y): the desktop bound it to Ctrl+Shift+M (grabbed as well: it "
        "works while an X11 window has the focus)";
    json::Json errors;
    EXPECT_TRUE(eventually([&] {
      errors = program.call("hotkey_errors_get");
      return errors.value("ok", "") == kept;
    })) << errors;
    auto changed = defaults;
    changed["push-to-talk"] = "ctrl+shift+y";
    ASSERT_TRUE(fires_every_action(program, portal, changed, heard));
    press(portal, "ctrl+shift+m", true);
    EXPECT_EQ(program.wait_event("ptt", ++heard["ptt"]), json::Json(true));
    press(portal, "ctrl+shift+m", false);
    EXPECT_EQ(program.wait_event("ptt", ++heard["ptt"]), json::Json(false));
  }
  // One component, under the program's name, across both starts.
  EXPECT_EQ(portal.components(), std::vector<std::string>{"tolm"});
  EXPECT_EQ(portal.sessions().size(), 2u);
}

}  // namespace
}  // namespace tolm::test::desktop

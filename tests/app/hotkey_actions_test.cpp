// What each hotkey action does to the windows and which events it sends, over the shell fake
// and the recording sink.
#include "app/hotkeys/hotkey_actions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/hotkeys/hotkeys.h"
#include "app/settings.h"
#include "tests/support/fake_shell.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

using app::on_global_shortcut;

// `home` is declared first, so settings are read and written under the temporary home. The
// constructor binds the application to the shell and then clears the log, so the binding's own
// window steps never show up in a test's expectations. `state` is shared with `app`, so tests can
// read `ptt_held` after an action.
struct HotkeyActions : ::testing::Test {
  HotkeyActions() {
    app.bind(shell);
    shell.clear_log();
  }
  // The settings are reloaded on every call, so the result reflects whatever the last action
  // wrote.
  app::Settings stored() { return app::settings_load(); }

  TempHome home;
  FakeShell shell;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  app::Application app{state};
};

// Builds a state for `FakeShell::add` with only the visibility set.
FakeShell::State visible(bool on) {
  FakeShell::State s;
  s.visible = on;
  return s;
}

// `value` defaults to empty for operations that carry no argument, such as `show` and `hide`.
WindowOp op(std::string label, std::string operation, std::string value = "") {
  return {std::move(label), std::move(operation), std::move(value)};
}

// An empty target marks an event sent to all windows.
RecordedEvent to_all(std::string name, std::string payload) {
  return {std::move(name), "", std::move(payload)};
}

// Every action pressed once with `main` shown, the overlay hidden and no settings file.
TEST_F(HotkeyActions, EachActionsWindowStepsAndEvents) {
  const std::vector<WindowOp> show_overlay{op("overlay", "show")};
  struct Case {
    std::string action;
    std::vector<WindowOp> ops;
    std::vector<RecordedEvent> events;
  };
  std::vector<Case> cases;
  // These actions show the overlay and broadcast "hotkey" with the action name as a JSON string.
  // The next group only broadcasts.
  for (const char* a :
       {"answer-latest", "solve-screen", "solve-clipboard", "retry-tle", "retry-wa", "retry-rte"})
    cases.push_back({a, show_overlay, {to_all("hotkey", fmt::format("\"{}\"", a))}});
  for (const char* a :
       {"listen-toggle", "session-end", "snap-add", "overlay-prev", "overlay-back",
        "overlay-forward", "overlay-scroll", "overlay-opacity-up", "overlay-opacity-down"})
    cases.push_back({a, {}, {to_all("hotkey", fmt::format("\"{}\"", a))}});
  cases.push_back(
      {"overlay-chat",
       {op("overlay", "show"), op("overlay", "set_focusable", "true"), op("overlay", "set_focus")},
       {to_all("hotkey", "\"overlay-chat\"")}});
  // With the overlay hidden, the toggle only shows it and sends no event.
  cases.push_back({"overlay-toggle", show_overlay, {}});
  cases.push_back({"overlay-click-through",
                   {op("overlay", "set_ignore_cursor_events", "true")},
                   {to_all("click-through", "true")}});
  cases.push_back({"panic-hide", {op("main", "hide"), op("overlay", "hide")}, {}});
  cases.push_back({"solve-region", {op("region", "create", "index.html#region")}, {}});
  cases.push_back({"push-to-talk", {}, {to_all("ptt", "true")}});
  // An unknown name and a name in a different case both do nothing at all.
  cases.push_back({"no-such-action", {}, {}});
  cases.push_back({"Answer-Latest", {}, {}});  // names are exact
  // Every entry of `kHotkeyActions` must have a row, so adding an action without a case fails here
  // before any row runs.
  for (const auto& a : app::kHotkeyActions)
    ASSERT_TRUE(std::ranges::any_of(cases, [&](const Case& c) { return c.action == a.name; }))
        << a.name << " has no case";

  // Each row gets its own home, shell and application. A stored click-through state or a changed
  // visibility from one row therefore cannot reach the next, and the fixture's members go unused
  // here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    TempHome fresh;  // no settings file
    FakeShell sh;
    app::Application a;
    a.bind(sh);
    sh.clear_log();
    on_global_shortcut(a, c.action, true);
    EXPECT_EQ(sh.log(), c.ops);
    EXPECT_EQ(sh.events().events(), c.events);
  }
}

// A press sets `ptt_held` and broadcasts `true`. A release clears it and broadcasts `false`.
// Neither touches a window.
TEST_F(HotkeyActions, PushToTalkFollowsPressAndRelease) {
  on_global_shortcut(app, "push-to-talk", true);
  EXPECT_TRUE(state->ptt_held->load());
  on_global_shortcut(app, "push-to-talk", false);
  EXPECT_FALSE(state->ptt_held->load());
  EXPECT_EQ(shell.events().events(),
            (std::vector<RecordedEvent>{to_all("ptt", "true"), to_all("ptt", "false")}));
  EXPECT_EQ(shell.log(), std::vector<WindowOp>{});
}

// For every other action a release is ignored: no window step, no event, and push-to-talk stays
// off.
TEST_F(HotkeyActions, ReleasesOfOtherActionsDoNothing) {
  for (const char* a : {"answer-latest", "overlay-chat", "overlay-toggle", "overlay-click-through",
                        "panic-hide", "solve-region", "listen-toggle"})
    on_global_shortcut(app, a, false);
  EXPECT_EQ(shell.log(), std::vector<WindowOp>{});
  EXPECT_EQ(shell.events().events(), std::vector<RecordedEvent>{});
  EXPECT_FALSE(state->ptt_held->load());
}

// The stored value starts as true, and each press negates it: true, then false, then true. Each
// press applies the new value to the overlay and broadcasts it, and `mic_open` survives every
// write.
TEST_F(HotkeyActions, ClickThroughNegatesTheStoredStateEachPress) {
  app::Settings s;
  s.overlay_click_through = true;
  s.mic_open = true;
  app::settings_store(s);

  on_global_shortcut(app, "overlay-click-through", true);
  EXPECT_FALSE(stored().overlay_click_through);
  EXPECT_TRUE(stored().mic_open);  // the rest of the file stays
  on_global_shortcut(app, "overlay-click-through", true);
  EXPECT_TRUE(stored().overlay_click_through);

  EXPECT_EQ(shell.log(),
            (std::vector<WindowOp>{op("overlay", "set_ignore_cursor_events", "false"),
                                   op("overlay", "set_ignore_cursor_events", "true")}));
  EXPECT_EQ(shell.events().events(), (std::vector<RecordedEvent>{to_all("click-through", "false"),
                                                                 to_all("click-through", "true")}));
}

// When the overlay refuses, nothing is sent and no settings file is written. The check passes
// whether there is no settings path at all or no file at that path.
TEST_F(HotkeyActions, ClickThroughRefusedByTheWindowSendsNothingAndStoresNothing) {
  shell.fail("overlay", "set_ignore_cursor_events", "no input shape");
  on_global_shortcut(app, "overlay-click-through", true);
  EXPECT_EQ(shell.events().events(), std::vector<RecordedEvent>{});
  EXPECT_FALSE(app::settings_path() && std::filesystem::exists(*app::settings_path()));
}

// Starting with no settings file, one press stores `true` and broadcasts it, even with no overlay
// to apply it to.
TEST_F(HotkeyActions, ClickThroughWithoutAnOverlayStillStoresAndAnnounces) {
  shell.remove("overlay");
  on_global_shortcut(app, "overlay-click-through", true);
  EXPECT_TRUE(stored().overlay_click_through);
  EXPECT_EQ(shell.events().events(), std::vector<RecordedEvent>{to_all("click-through", "true")});
}

// Without an overlay, `overlay-chat` and `answer-latest` still broadcast. `overlay-toggle` sends
// no event and so leaves no trace at all.
TEST_F(HotkeyActions, OverlayStepsWithoutAnOverlayOnlySendTheEvent) {
  shell.remove("overlay");
  on_global_shortcut(app, "overlay-chat", true);
  on_global_shortcut(app, "answer-latest", true);
  on_global_shortcut(app, "overlay-toggle", true);
  EXPECT_EQ(shell.log(), std::vector<WindowOp>{});
  EXPECT_EQ(shell.events().events(),
            (std::vector<RecordedEvent>{to_all("hotkey", "\"overlay-chat\""),
                                        to_all("hotkey", "\"answer-latest\"")}));
}

// A failing step does not stop the later ones: `set_focus` is still tried and the event is still
// sent.
TEST_F(HotkeyActions, FailingWindowStepsStillSendTheEvent) {
  shell.fail("overlay", "show", "gone");
  shell.fail("overlay", "set_focusable", "gone");
  on_global_shortcut(app, "overlay-chat", true);
  EXPECT_EQ(shell.log(),
            (std::vector<WindowOp>{op("overlay", "show"), op("overlay", "set_focusable", "true"),
                                   op("overlay", "set_focus")}));
  EXPECT_EQ(shell.events().events(),
            std::vector<RecordedEvent>{to_all("hotkey", "\"overlay-chat\"")});
}

// The toggle reads the current visibility each time. It first hides the visible overlay, and the
// second press shows it again.
TEST_F(HotkeyActions, OverlayToggleHidesAVisibleOverlay) {
  shell.add("overlay", visible(true));
  on_global_shortcut(app, "overlay-toggle", true);
  on_global_shortcut(app, "overlay-toggle", true);
  EXPECT_EQ(shell.log(), (std::vector<WindowOp>{op("overlay", "hide"), op("overlay", "show")}));
}

// With `region` the only visible window, panic-hide hides every existing window in the order
// `main`, `overlay`, `region`, including the ones already hidden. It sends no event.
TEST_F(HotkeyActions, PanicHideWithOnlyTheRegionVisibleHidesEveryWindow) {
  shell.add("main", visible(false));
  shell.add("region", visible(true));
  on_global_shortcut(app, "panic-hide", true);
  EXPECT_EQ(shell.log(), (std::vector<WindowOp>{op("main", "hide"), op("overlay", "hide"),
                                                op("region", "hide")}));
  for (const char* label : {"main", "overlay", "region"})
    EXPECT_FALSE(shell.state(label)->visible) << label;
  EXPECT_EQ(shell.events().events(), std::vector<RecordedEvent>{});
}

// Visibility reads do not appear in the log. The only entries are the three steps that bring
// `main` back.
TEST_F(HotkeyActions, PanicHideWithNothingVisibleBringsMainBack) {
  shell.add("main", visible(false));
  // A window whose visibility cannot be read counts as hidden.
  shell.add("overlay", visible(true));
  shell.fail("overlay", "is_visible", "unknown");
  on_global_shortcut(app, "panic-hide", true);
  EXPECT_EQ(shell.log(), (std::vector<WindowOp>{op("main", "show"), op("main", "unminimize"),
                                                op("main", "set_focus")}));
}

// With no windows at all, panic-hide logs nothing.
TEST_F(HotkeyActions, PanicHideWithNoWindowAtAllDoesNothing) {
  shell.remove("main");
  shell.remove("overlay");
  on_global_shortcut(app, "panic-hide", true);
  EXPECT_EQ(shell.log(), std::vector<WindowOp>{});
}

}  // namespace
}  // namespace tolm::test

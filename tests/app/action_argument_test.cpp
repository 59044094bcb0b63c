// Hotkey actions named on a second start's command line, and the hotkey notice of a session.
#include "app/action_argument.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_shell.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

// Each case runs action_argument on a whole argument vector whose first entry is the program's
// path; an error case must fail, and every other case must succeed with the wanted action or with
// none.
TEST(ActionArgument, NamesOneOfTheActionsThatTakeAPress) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;  // nothing: no action
    std::string error;                // non-empty: refused with a text starting so
  };
  const Case cases[] = {
      {{"tolm"}, std::nullopt, ""},
      {{"tolm", "--ignored-argument"}, std::nullopt, ""},
      {{"tolm", "--action", "overlay-toggle"}, "overlay-toggle", ""},
      {{"tolm", "--action=answer-latest"}, "answer-latest", ""},
      {{"tolm", "--other", "--action", "retry-rte"}, "retry-rte", ""},
      {{"tolm", "--action"}, std::nullopt, "--action needs an action name"},
      {{"tolm", "--action", "Overlay-Toggle"}, std::nullopt, "unknown action 'Overlay-Toggle'"},
      {{"tolm", "--action="}, std::nullopt, "unknown action ''"},
      {{"tolm", "--action", "push-to-talk"}, std::nullopt, "push-to-talk needs its key held"},
      // The program's own path is no option.
      {{"--action", "overlay-toggle"}, std::nullopt, ""},
  };
  // The joined arguments serve as the trace, so a failure names its command line; an error case
  // checks only that the display text starts with the expected words, then skips the value checks.
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    auto got = app::action_argument(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // An unknown name's message lists accepted actions, checked here by one adjacent pair, and
  // leaves out push-to-talk, which the argument refuses because it needs its key held.
  auto unknown = app::action_argument({"tolm", "--action", "foo"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().display().find("answer-latest, listen-toggle"), std::string::npos);
  EXPECT_EQ(unknown.error().display().find("push-to-talk"), std::string::npos);
}

// Builds one expected window operation from a window label, an operation name and an optional
// value that defaults to empty.
WindowOp op(std::string label, std::string operation, std::string value = "") {
  return {std::move(label), std::move(operation), std::move(value)};
}

TEST(SecondStart, RunsTheNamedActionOrShowsTheMainWindow) {
  struct Case {
    std::vector<std::string> args;
    std::vector<WindowOp> ops;
    std::vector<RecordedEvent> events;
  };
  const std::vector<WindowOp> show_main{op("main", "show"), op("main", "unminimize"),
                                        op("main", "set_focus")};
  // The answer-latest case brings up the overlay and also records one "hotkey" event whose last
  // field is the action name in quotes.
  const Case cases[] = {
      {{"tolm"}, show_main, {}},
      {{"tolm", "--action", "overlay-toggle"}, {op("overlay", "show")}, {}},
      {{"tolm", "--action", "answer-latest"},
       {op("overlay", "show")},
       {{"hotkey", "", "\"answer-latest\""}}},
      // Refused names do nothing at all: no window comes up over the user's call.
      {{"tolm", "--action", "push-to-talk"}, {}, {}},
      {{"tolm", "--action", "nope"}, {}, {}},
  };
  // Each case gets a fresh home, fake shell and application with managed state; the log is cleared
  // after set-up, so only operations caused by on_second_start are compared, and ptt_held must
  // stay false afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempHome home;
    FakeShell sh;
    app::Application a;
    a.bind(sh);
    auto state = std::make_shared<app::AppState>();
    a.manage(state);
    sh.clear_log();
    app::on_second_start(a, c.args);
    EXPECT_EQ(sh.log(), c.ops);
    EXPECT_EQ(sh.events().events(), c.events);
    EXPECT_FALSE(state->ptt_held->load());
  }
}

// With no state managed by the application yet, the action is dropped and no window operation is
// logged.
TEST(SecondStart, AnActionBeforeStartUpEndedIsDropped) {
  TempHome home;
  FakeShell sh;
  app::Application a;  // no state registered yet
  a.bind(sh);
  sh.clear_log();
  app::on_second_start(a, {"tolm", "--action", "overlay-toggle"});
  EXPECT_EQ(sh.log(), std::vector<WindowOp>{});
}

// The notice is empty whenever the first flag is false; with both flags true it defers to the
// desktop and names no option, and with only the first true it names the command form, lists
// actions and rules out push-to-talk.
TEST(HotkeyNotice, OnlyInAWaylandSessionAndNamingTheCommand) {
  EXPECT_EQ(app::hotkey_notice(false, false), "");
  EXPECT_EQ(app::hotkey_notice(false, true), "");
  // Where the desktop binds them, it is the desktop's word that counts.
  const std::string bound = app::hotkey_notice(true, true);
  EXPECT_NE(bound.find("your desktop binds Tolm's hotkeys itself"), std::string::npos) << bound;
  EXPECT_EQ(bound.find("--action"), std::string::npos) << bound;
  const std::string notice = app::hotkey_notice(true, false);
  EXPECT_NE(notice.find("`tolm --action NAME`"), std::string::npos) << notice;
  EXPECT_NE(notice.find("overlay-toggle, panic-hide, snap-add"), std::string::npos) << notice;
  EXPECT_NE(notice.find("Push-to-talk needs a held key and cannot be bound this way."),
            std::string::npos)
      << notice;
}

}  // namespace
}  // namespace tolm::test

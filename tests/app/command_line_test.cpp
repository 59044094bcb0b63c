// The command line: its options, the actions it names for a first or a later start, the manual
// page that lists them, and the hotkey notice of a session.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/hotkeys/hotkeys.h"
#include "base/paths.h"
#include "tests/support/fake_shell.h"
#include "tests/support/release_mark.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

TEST(CommandLine, ReadsTheOptionsAndRefusesAnythingElse) {
  // Every field spelled: g++ 12 warns of designated initializers that leave some out.
  const app::CommandLine kNone{false, false, std::nullopt}, kHelp{true, false, std::nullopt},
      kVersion{false, true, std::nullopt};
  auto action = [](const char* name) { return app::CommandLine{false, false, name}; };
  struct Case {
    std::vector<std::string> args;
    app::CommandLine want;
    std::string error;  // non-empty: refused with a text starting so
  };
  const Case cases[] = {
      {{"tolm"}, kNone, ""},
      {{"tolm", "--help"}, kHelp, ""},
      {{"tolm", "-h"}, kHelp, ""},
      {{"tolm", "--version"}, kVersion, ""},
      {{"tolm", "--action", "overlay-toggle"}, action("overlay-toggle"), ""},
      {{"tolm", "--action=answer-latest"}, action("answer-latest"), ""},
      // The program's own path is no option: what follows it stands alone.
      {{"--action", "overlay-toggle"}, kNone, "unexpected argument 'overlay-toggle'"},
      {{"tolm", "--ignored-argument"},
       kNone,
       "unknown option '--ignored-argument' (tolm --help lists the options)"},
      {{"tolm", "--actions=x"}, kNone, "unknown option '--actions=x'"},
      {{"tolm", "file.txt"}, kNone, "unexpected argument 'file.txt'"},
      {{"tolm", "--action"}, kNone, "--action needs an action name"},
      {{"tolm", "--action", "Overlay-Toggle"}, kNone, "unknown action 'Overlay-Toggle'"},
      {{"tolm", "--action="}, kNone, "unknown action ''"},
      {{"tolm", "--action", "push-to-talk"}, kNone, "push-to-talk needs its key held"},
      {{"tolm", "--action", "retry-wa", "--action=retry-tle"}, kNone, "--action can be given once"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    auto got = app::parse_command_line(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->help, c.want.help);
    EXPECT_EQ(got->version, c.want.version);
    EXPECT_EQ(got->action, c.want.action);
  }
  auto unknown = app::parse_command_line({"tolm", "--action", "foo"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().display().find("answer-latest, listen-toggle"), std::string::npos);
  EXPECT_EQ(unknown.error().display().find("push-to-talk"), std::string::npos);
}

// `--help` and the manual page list the same options, and every action a press can run.
TEST(CommandLine, HelpAndTheManualPageNameEveryOptionAndAction) {
  const char* source = std::getenv("TOLM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string manual =
      paths::read_file(std::filesystem::path(source) / "packaging/tolm.1.in").value_or("");
  ASSERT_FALSE(manual.empty());
  const std::string help = app::usage_text();
  for (const char* option : {"--action", "--help", "--version"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
    // roff writes a hyphen in an option as "\-".
    EXPECT_NE(manual.find(std::regex_replace(option, std::regex("-"), "\\-")), std::string::npos)
        << option;
  }
  EXPECT_NE(manual.find(".SH OPTIONS"), std::string::npos);
  // Every line fits a terminal of 80 columns.
  for (std::size_t at = 0; at < help.size();) {
    const auto end = help.find('\n', at);
    EXPECT_LE(end - at, 80u) << help.substr(at, end - at);
    at = end + 1;
  }
  // Each status the program ends with: a start, a refused command line, a start that failed.
  const auto exit_status = manual.find(".SH EXIT STATUS");
  ASSERT_NE(exit_status, std::string::npos);
  const std::string statuses =
      manual.substr(exit_status, manual.find(".SH", exit_status + 1) - exit_status);
  for (const char* status : {"0 when", "2 for", "101 when", "1 when"})
    EXPECT_NE(statuses.find(status), std::string::npos) << status << " in " << statuses;
  // The manual page's list of actions: exactly the table's that a press can run, in its order.
  const auto list = manual.find(".RS\n", manual.find(".BI \\-\\-action"));
  ASSERT_NE(list, std::string::npos);
  std::istringstream lines(manual.substr(list, manual.find(".RE\n", list) - list));
  std::vector<std::string> listed, runnable;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(".B "))
      listed.push_back(std::regex_replace(line.substr(3), std::regex(R"(\\-)"), "-"));
  for (const auto& a : app::kHotkeyActions) {
    const std::string name(a.name);
    const bool runs = a.effect != app::HotkeyEffect::PushToTalk;
    if (runs) runnable.push_back(name);
    EXPECT_EQ(help.find(name) != std::string::npos, runs) << name;
  }
  EXPECT_EQ(listed, runnable);
  EXPECT_EQ(app::version_text(), "Tolm " + test::build_version() + "\n");
}

WindowOp op(std::string label, std::string operation, std::string value = "") {
  return {std::move(label), std::move(operation), std::move(value)};
}

// The program counts as up once set-up has run and both pages that hear hotkeys have called.
void bring_up(app::Application& a) {
  a.set_up_done();
  a.page_called("main");
  a.page_called("overlay");
}

TEST(SecondStart, RunsTheNamedActionOrShowsTheMainWindow) {
  struct Case {
    std::vector<std::string> args;
    std::vector<WindowOp> ops;
    std::vector<RecordedEvent> events;
  };
  const std::vector<WindowOp> show_main{op("main", "show"), op("main", "unminimize"),
                                        op("main", "set_focus")};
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempHome home;
    FakeShell sh;
    auto state = std::make_shared<app::AppState>();
    app::Application a(state);
    a.bind(sh);
    bring_up(a);
    sh.clear_log();
    app::on_second_start(a, c.args);
    sh.run_posted();
    EXPECT_EQ(sh.log(), c.ops);
    EXPECT_EQ(sh.events().events(), c.events);
    EXPECT_FALSE(state->ptt_held->load());
  }
}

// A first start's action, or a later start's that arrives while the program is still starting,
// waits until set-up has run and the pages listen, then runs once.
TEST(FirstStart, AnActionRunsOnceTheProgramIsUp) {
  struct Case {
    const char* name;
    bool second_start;
  };
  for (const auto& c : {Case{"the first start's", false}, Case{"a second start's", true}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    FakeShell sh;
    app::Application a;
    a.bind(sh);
    if (c.second_start)
      app::on_second_start(a, {"tolm", "--action", "overlay-toggle"});
    else
      app::run_when_up(a, "overlay-toggle");
    sh.run_posted();
    a.set_up_done();
    a.page_called("main");
    EXPECT_EQ(sh.log(), std::vector<WindowOp>{});
    a.page_called("overlay");
    EXPECT_EQ(sh.log(), std::vector<WindowOp>{op("overlay", "show")});
    // Once: later calls of the pages run nothing again.
    a.page_called("main");
    a.page_called("overlay");
    sh.run_posted();
    EXPECT_EQ(sh.log().size(), 1u);
  }
}

TEST(HotkeyNotice, OnlyInAWaylandSessionAndNamingTheCommand) {
  EXPECT_EQ(app::hotkey_notice(false, false), "");
  EXPECT_EQ(app::hotkey_notice(false, true), "");
  // Where the desktop binds them, it is the desktop's word that counts.
  const std::string bound = app::hotkey_notice(true, true);
  EXPECT_NE(bound.find("your desktop binds Tolm's hotkeys itself"), std::string::npos) << bound;
  EXPECT_EQ(bound.find("--action"), std::string::npos) << bound;
  // A desktop that offers global shortcuts but bound none does not bind them.
  std::vector<std::string> all;
  for (const auto& a : app::kHotkeyActions) all.emplace_back(a.name);
  const std::string none = app::hotkey_notice(true, true, all);
  EXPECT_EQ(none.find("your desktop binds"), std::string::npos) << none;
  EXPECT_NE(none.find("bound none of Tolm's hotkeys: it did not bind answer-latest, "),
            std::string::npos)
      << none;
  EXPECT_NE(none.find("`tolm --action NAME`"), std::string::npos) << none;
  const std::string some = app::hotkey_notice(true, true, {"panic-hide"});
  EXPECT_NE(some.find("your desktop binds Tolm's hotkeys itself (its global shortcuts), but it "
                      "did not bind panic-hide."),
            std::string::npos)
      << some;
  const std::string notice = app::hotkey_notice(true, false);
  EXPECT_NE(notice.find("`tolm --action NAME`"), std::string::npos) << notice;
  EXPECT_NE(notice.find("overlay-toggle, panic-hide, snap-add"), std::string::npos) << notice;
  EXPECT_NE(notice.find("Push-to-talk needs a held key and cannot be bound this way."),
            std::string::npos)
      << notice;
}

}  // namespace
}  // namespace tolm::test

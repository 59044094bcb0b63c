// The shared test fixtures: the recording sink, the shell fake and the dispatcher harness, and
// a few production commands driven through them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/commands/commands.h"
#include "app/dispatcher.h"
#include "app/windows/window_ops.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/release_mark.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

using namespace std::chrono_literals;

// Each row gives a production command, its JSON argument text and the exact expected answer: on
// success the JSON text of the result, on failure the error message. After every call the sink's
// events and the shell's window log must still be empty. Neither log is cleared between rows, so a
// row that sends anything fails at that row and not at a later one. The `app_info` answer is built
// from `build_version()`, so it follows the build rather than a fixed string.
TEST(DispatcherHarness, ProductionCommandsAnswerAndSendNothing) {
  TempHome home;  // the wipe touches the app-data folder
  Harness h;
  // `answer` holds the JSON answer as its value, or the error text the dispatcher returns as its
  // unexpected side.
  struct Case {
    const char* command;
    const char* args;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"app_info", "{}",
       R"({"name":"Tolm","version":")" + test::build_version() +
           R"(","os":"linux","arch":"x86_64"})"},
      {"history_get", "{}", "[]"},
      {"session_answers", R"({"id":3})", "[]"},
      {"data_wipe", "{}", "null"},
      {"data_export", "{}", std::unexpected("persistence is disabled — nothing to export")},
      {"history_delete", R"({"id":"3"})",
       std::unexpected(
           R"(invalid args `id` for command `history_delete`: invalid type: string "3", expected i64)")},
      {"no_such_command", "{}", std::unexpected("Command no_such_command not found")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.call(c.command, c.args), c.answer) << c.command << " " << c.args;
    EXPECT_EQ(h.events().events(), std::vector<RecordedEvent>{}) << c.command;
    EXPECT_EQ(h.shell().log(), std::vector<WindowOp>{}) << c.command;
  }
}

// A body reaches the sink and the windows through the application, as production bodies do.
TEST(DispatcherHarness, BodiesReachEventsAndWindowsThroughTheApplication) {
  Harness h;
  // The harness's default shell has only `main` and `overlay`, so of the two window steps only the
  // `show` on `overlay` reaches the log.
  app::Body body = [](app::Inputs& in) -> app::Outcome {
    (void)app::on_window(in.app(), "overlay", [](shell::Window& w) { return w.show(); });
    // No such window: skipped.
    (void)app::on_window(in.app(), "region", [](shell::Window& w) { return w.set_focus(); });
    // `emit` sends to all windows and records an empty target. `emit_to` records the calling
    // window as the target, and `invoke` below sets that window to "overlay".
    in.app().events().emit("hotkey", "answer-latest");
    in.app().events().emit_to(in.window(), "click-through", true);
    return nullptr;
  };
  // The dispatcher sits over the harness's application but knows only this one body, registered as
  // `overlay_show`.
  app::Dispatcher d(h.app(), with_bodies({{"overlay_show", body}}));
  auto r = invoke(d, "overlay_show", "{}", "overlay");
  ASSERT_TRUE(r.answer) << r.answer.error();
  // The body returns `nullptr`, and the dispatcher must answer it exactly once.
  EXPECT_EQ(r.answers, 1);
  // A recorded event is name, target and payload as JSON text, so the string payload keeps its
  // quotes and the bool becomes `true`.
  EXPECT_EQ(h.events().events(), (std::vector<RecordedEvent>{
                                     {"hotkey", "", R"("answer-latest")"},
                                     {"click-through", "overlay", "true"},
                                 }));
  EXPECT_EQ(h.events().names(), (std::vector<std::string>{"hotkey", "click-through"}));
  EXPECT_EQ(h.shell().log(), (std::vector<WindowOp>{{"overlay", "show", ""}}));
  EXPECT_TRUE(h.shell().state("overlay")->visible);
}

// On an empty sink, `wait_for` with 1ms returns nothing. A second thread then sends 100 targeted
// tokens and a final "done", and `wait_for` with 10s blocks until "done" arrives.
TEST(RecordingSink, KeepsOrderAcrossThreadsAndWaitsForLateEvents) {
  RecordingSink sink;
  EXPECT_EQ(sink.wait_for("done", 1ms), std::nullopt);
  // The `jthread` joins when the test scope ends. Once the wait returns, all 101 events have been
  // sent.
  std::jthread sender([&] {
    for (int i = 0; i < 100; ++i) sink.emit_to("main", "assist-token", fmt::format("t{}", i));
    sink.emit("done", json::Json{{"ok", true}});
  });
  auto done = sink.wait_for("done", 10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (RecordedEvent{"done", "", R"({"ok":true})"}));
  auto events = sink.events();
  // 101 is the 100 tokens plus "done". Indices 0 to 99 must hold "t0" to "t99" in order, even
  // though a different thread sent them.
  ASSERT_EQ(events.size(), 101u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(events[static_cast<std::size_t>(i)].payload, fmt::format(R"("t{}")", i));
  // The first match is answered; after a clear, only what comes later counts.
  sink.emit("done", 2);
  // A match is already recorded, so a 0ms wait returns at once, and it returns the first "done"
  // rather than the later one with payload 2.
  EXPECT_EQ(sink.wait_for("done", 0ms)->payload, R"({"ok":true})");
  sink.clear();
  // `clear` drops both "done" events, so the wait finds nothing again.
  EXPECT_EQ(sink.wait_for("done", 1ms), std::nullopt);
}

// By default the fake shell has a visible `main` and a hidden `overlay` that is kept above, skips
// the taskbar, is not focusable and carries its own title. It has no `region`.
TEST(FakeShell, StartsWithTheConfiguredWindowsAndLogsWhatReachesThem) {
  FakeShell shell;
  EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"main", "overlay"}));
  EXPECT_EQ(shell.window("main")->is_visible(), true);
  EXPECT_EQ(shell.window("overlay")->is_visible(), false);
  EXPECT_EQ(shell.window("region"), nullptr);
  auto overlay = *shell.state("overlay");
  EXPECT_TRUE(overlay.keep_above && overlay.skip_taskbar && !overlay.focusable);
  EXPECT_EQ(overlay.title, "Tolm Overlay");

  // `fail` arms a failure for one label and operation. The failed call still appears in the log
  // below, but the window's state does not change.
  shell.fail("overlay", "set_ignore_cursor_events", "the overlay refuses");
  EXPECT_TRUE(shell.window("main")->set_title("Tolm"));
  EXPECT_TRUE(shell.window("main")->hide());
  auto refused = shell.window("overlay")->set_ignore_cursor_events(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the overlay refuses");
  EXPECT_TRUE(shell.window("overlay")->set_focusable(true));
  // `quit` is logged with an empty label and the exit code as text.
  shell.quit(0);
  EXPECT_EQ(shell.log(), (std::vector<WindowOp>{{"main", "set_title", "Tolm"},
                                                {"main", "hide", ""},
                                                {"overlay", "set_ignore_cursor_events", "true"},
                                                {"overlay", "set_focusable", "true"},
                                                {"", "quit", "0"}}));
  EXPECT_FALSE(shell.state("overlay")->click_through) << "a failed operation changes nothing";
  EXPECT_FALSE(*shell.window("main")->is_visible());
  EXPECT_EQ(shell.quit_code(), 0);
}

// The handler on `main` sets `prevent_close`, so `request_close` returns true and `main` stays.
// `overlay` has no veto, so it closes and fires `Destroyed`, and the call returns false. A missing
// label also returns false. The `Moved` event matches no branch, so only four entries are heard,
// in firing order.
TEST(FakeShell, HandlersHearCloseAndFocus) {
  FakeShell shell;
  std::vector<std::string> heard;
  shell.window("main")->on_event([&](const shell::WindowEvent& e) {
    using shell::WindowEventKind;
    if (e.kind == WindowEventKind::CloseRequested) {
      heard.push_back("close main");
      *e.prevent_close = true;
    }
    if (e.kind == WindowEventKind::Focused) heard.push_back("focus true");
    if (e.kind == WindowEventKind::Unfocused) heard.push_back("focus false");
  });
  shell.window("overlay")->on_event([&](const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEventKind::Destroyed) heard.push_back("overlay destroyed");
  });
  EXPECT_TRUE(shell.request_close("main"));
  EXPECT_TRUE(shell.exists("main"));
  EXPECT_FALSE(shell.request_close("overlay"));
  EXPECT_FALSE(shell.exists("overlay")) << "closed without a handler keeping it";
  EXPECT_FALSE(shell.request_close("region"));
  shell.change_focus("main", true);
  shell.fire("main", shell::WindowEventKind::Moved);
  shell.change_focus("main", false);
  EXPECT_EQ(heard, (std::vector<std::string>{"close main", "overlay destroyed", "focus true",
                                             "focus false"}));
}

// The default primary monitor is at 0,0 with size 1280x1024 and scale 1.0.
TEST(FakeShell, CreatesFromASpecOnceAndReportsTheMonitor) {
  FakeShell shell;
  EXPECT_EQ(shell.primary_monitor(), (shell::Monitor{{0, 0}, {1280, 1024}, 1.0}));
  shell::WindowSpec spec;
  spec.label = "region";
  spec.url = "index.html#region";
  spec.title = "Select region";
  spec.x = 0;
  spec.y = 0;
  // The width of 2560 is twice the monitor width, and `created()` below returns it unchanged.
  spec.width = 2560;
  EXPECT_TRUE(shell.create_window(spec));
  shell::WindowSpec second;
  second.label = "region";
  // A second spec with a label already in use fails with the message below. The first spec is
  // still the one that `created()` returns.
  auto again = shell.create_window(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "a window labelled region already exists");
  auto created = shell.created("region");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->url, "index.html#region");
  EXPECT_EQ(created->width, 2560);
  EXPECT_EQ(created->x, 0);
  EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"main", "overlay", "region"}));
  // After the primary monitor is set to none, `primary_monitor()` reports none.
  shell.set_primary_monitor(std::nullopt);
  EXPECT_EQ(shell.primary_monitor(), std::nullopt);
}

}  // namespace
}  // namespace tolm::test

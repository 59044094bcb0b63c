// The shared test fixtures: the recording sink, the window fake and the dispatcher harness, and
// a few production commands driven through them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/commands/commands.h"
#include "app/dispatcher.h"
#include "app/windows.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

using namespace std::chrono_literals;

TEST(DispatcherHarness, ProductionCommandsAnswerAndSendNothing) {
  TempHome home;  // the wipe touches the app-data folder
  Harness h;
  struct Case {
    const char* command;
    const char* args;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"app_info", "{}", R"({"name":"Tolm","version":"0.4.1","os":"linux","arch":"x86_64"})"},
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
    EXPECT_EQ(h.windows().log(), std::vector<WindowOp>{}) << c.command;
  }
}

// A body reaches the sink and the windows through the application, as production bodies do.
TEST(DispatcherHarness, BodiesReachEventsAndWindowsThroughTheApplication) {
  Harness h;
  app::Bodies bodies;
  bodies.add("overlay_show", [](app::Inputs& in) -> app::Outcome {
    auto& windows = in.app().windows();
    (void)windows.show("overlay");
    (void)windows.focus("region");  // no such window: skipped
    in.app().events().emit("hotkey", "answer-latest");
    in.app().events().emit_to(in.window(), "click-through", true);
    return nullptr;
  });
  app::Dispatcher d(h.app(), std::move(bodies));
  auto r = invoke(d, "overlay_show", "{}", "overlay");
  ASSERT_TRUE(r.answer) << r.answer.error();
  EXPECT_EQ(r.answers, 1);
  EXPECT_EQ(h.events().events(), (std::vector<RecordedEvent>{
                                     {"hotkey", "", R"("answer-latest")"},
                                     {"click-through", "overlay", "true"},
                                 }));
  EXPECT_EQ(h.events().names(), (std::vector<std::string>{"hotkey", "click-through"}));
  EXPECT_EQ(h.windows().log(), (std::vector<WindowOp>{{"overlay", "show", ""}}));
  EXPECT_TRUE(h.windows().state("overlay")->visible);
}

TEST(RecordingSink, KeepsOrderAcrossThreadsAndWaitsForLateEvents) {
  RecordingSink sink;
  EXPECT_EQ(sink.wait_for("done", 1ms), std::nullopt);
  std::jthread sender([&] {
    for (int i = 0; i < 100; ++i) sink.emit_to("main", "assist-token", fmt::format("t{}", i));
    sink.emit("done", json::Json{{"ok", true}});
  });
  auto done = sink.wait_for("done", 10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (RecordedEvent{"done", "", R"({"ok":true})"}));
  auto events = sink.events();
  ASSERT_EQ(events.size(), 101u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(events[static_cast<std::size_t>(i)].payload, fmt::format(R"("t{}")", i));
  // The first match is answered; after a clear, only what comes later counts.
  sink.emit("done", 2);
  EXPECT_EQ(sink.wait_for("done", 0ms)->payload, R"({"ok":true})");
  sink.clear();
  EXPECT_EQ(sink.wait_for("done", 1ms), std::nullopt);
}

TEST(FakeWindows, StartsWithTheConfiguredWindowsAndLogsWhatReachesThem) {
  FakeWindows w;
  EXPECT_EQ(w.labels(), (std::vector<std::string>{"main", "overlay"}));
  EXPECT_EQ(w.is_visible("main"), true);
  EXPECT_EQ(w.is_visible("overlay"), false);
  EXPECT_EQ(w.is_visible("region"), false);
  auto overlay = *w.state("overlay");
  EXPECT_TRUE(overlay.keep_above && overlay.skip_taskbar && !overlay.focusable);
  EXPECT_EQ(overlay.title, "Tolm Overlay");

  w.fail("overlay", "set_click_through", "the overlay refuses");
  EXPECT_TRUE(w.set_title("main", "Tolm"));
  EXPECT_TRUE(w.hide("main"));
  EXPECT_TRUE(w.show("region"));  // skipped: not logged
  auto refused = w.set_click_through("overlay", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the overlay refuses");
  EXPECT_TRUE(w.set_focusable("overlay", true));
  w.quit(0);
  EXPECT_EQ(w.log(), (std::vector<WindowOp>{{"main", "set_title", "Tolm"},
                                            {"main", "hide", ""},
                                            {"overlay", "set_click_through", "true"},
                                            {"overlay", "set_focusable", "true"},
                                            {"", "quit", "0"}}));
  EXPECT_FALSE(w.state("overlay")->click_through) << "a failed operation changes nothing";
  EXPECT_FALSE(*w.is_visible("main"));
  EXPECT_EQ(w.quit_code(), 0);
}

TEST(FakeWindows, HandlersHearCloseAndFocus) {
  FakeWindows w;
  std::vector<std::string> heard;
  w.on_close_requested("main", [&] {
    heard.push_back("close main");
    return true;
  });
  w.on_focus_changed("main",
                     [&](bool focused) { heard.push_back(fmt::format("focus {}", focused)); });
  w.on_close_requested("region", [&] { return true; });  // no window: nothing attached
  EXPECT_TRUE(w.request_close("main"));
  EXPECT_TRUE(w.exists("main"));
  EXPECT_FALSE(w.request_close("overlay"));
  EXPECT_FALSE(w.exists("overlay")) << "closed without a handler keeping it";
  w.change_focus("main", true);
  w.change_focus("main", false);
  EXPECT_EQ(heard, (std::vector<std::string>{"close main", "focus true", "focus false"}));
}

TEST(FakeWindows, CreatesFromARecordOnceAndReportsTheMonitor) {
  FakeWindows w;
  EXPECT_EQ(w.primary_monitor(), (app::Monitor{{0, 0}, {1280, 1024}, 1.0}));
  {
    std::string url = "index.html#region";
    web::config::WindowConfig record;
    record.label = "region";
    record.url = url;
    record.title = "Select region";
    record.x = 0;
    record.y = 0;
    record.width = 2560;
    EXPECT_TRUE(w.create(record));
  }  // the record's texts are gone; the fake keeps its own
  web::config::WindowConfig second;
  second.label = "region";
  auto again = w.create(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window labelled region already exists");
  auto created = w.created("region");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->url, "index.html#region");
  EXPECT_EQ(created->width, 2560);
  EXPECT_EQ(created->x, 0);
  EXPECT_EQ(w.labels(), (std::vector<std::string>{"main", "overlay", "region"}));
  w.set_primary_monitor(std::nullopt);
  EXPECT_EQ(w.primary_monitor(), std::nullopt);
}

}  // namespace
}  // namespace tolm::test

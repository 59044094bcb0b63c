#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>

#include "app/hotkeys/hotkey_actions.h"
#include "app/windows/region_window.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/temp_dir.h"

namespace tolm::app {
namespace {

TEST(SolveCommands, VerifySolutionAnswersTheReport) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  test::Harness h;
  auto r = h.call("verify_solution", R"j({"code":"print(int(input())*2)","lang":"python",)j"
                                     R"j("samples":[["2\n","4\n"],["3","7"]],"loose":false})j");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, R"j({"passed":1,"total":2,"note":"sample 2 wrong output","fail_input":"3",)j"
                R"j("fail_expected":"7","fail_got":"6\n"})j");

  auto loose = h.call(
      "verify_solution",
      R"j({"code":"print('Yes 2')","lang":"python","samples":[["","YES 3"]],"loose":true})j");
  ASSERT_TRUE(loose.has_value()) << loose.error();
  EXPECT_EQ(
      *loose,
      R"j({"passed":1,"total":1,"note":"","fail_input":"","fail_expected":"","fail_got":""})j");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(SolveCommands, MalformedArgumentsAreRefusedBeforeAnyWork) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  test::Harness h;
  const char* bad[] = {
      R"j({"code":"print(1)","lang":"python","samples":[["1"]],"loose":false})j",
      R"j({"code":"print(1)","lang":"python","samples":[["1",2]],"loose":false})j",
      R"j({"code":"print(1)","lang":"python","samples":[]})j",
  };
  for (const char* args : bad) {
    auto r = h.call("verify_solution", args);
    ASSERT_FALSE(r.has_value()) << args;
    EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

using test::WindowOp;

TEST(RegionSelect, CreatesThePickerOverThePrimaryMonitorOnceThenOnlyFocusesIt) {
  struct Case {
    const char* name;
    Monitor monitor;
    int x, y, width, height;  // logical
  };
  const Case cases[] = {
      {"plain", {{0, 0}, {1280, 1024}, 1.0}, 0, 0, 1280, 1024},
      {"4K at 150 %", {{0, 0}, {3840, 2160}, 1.5}, 0, 0, 2560, 1440},
      {"primary right of another monitor", {{1920, 0}, {2560, 1440}, 2.0}, 960, 0, 1280, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Harness h;
    h.shell().set_primary_monitor(c.monitor);
    h.shell().clear_log();
    EXPECT_EQ(h.call("region_select"), std::string("null"));
    auto made = h.shell().created("region");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->url, "index.html#region");
    EXPECT_EQ(made->title, "Select region");
    EXPECT_EQ(made->x, c.x);
    EXPECT_EQ(made->y, c.y);
    EXPECT_EQ(made->width, c.width);
    EXPECT_EQ(made->height, c.height);
    EXPECT_FALSE(made->decorations);
    EXPECT_TRUE(made->transparent);
    EXPECT_TRUE(made->always_on_top);
    EXPECT_TRUE(made->skip_taskbar);
    EXPECT_FALSE(made->shadow);
    EXPECT_TRUE(made->focus && made->focusable && made->visible);
    // Where its client area landed is where later regions count from.
    EXPECT_EQ(h.state().region_origin.get(),
              (std::pair<std::int64_t, std::int64_t>(c.monitor.position.x, c.monitor.position.y)));

    // The open picker is only focused: the button and the hotkey alike.
    EXPECT_EQ(h.call("region_select"), std::string("null"));
    on_global_shortcut(h.app(), "solve-region", true);
    on_global_shortcut(h.app(), "solve-region", false);
    EXPECT_EQ(h.shell().log(), (std::vector<WindowOp>{{"region", "create", "index.html#region"},
                                                      {"region", "set_focus", ""},
                                                      {"region", "set_focus", ""}}));
  }
}

// Panic-hide hid the picker: asked for again, it is made anew, not shown again.
TEST(RegionSelect, APickerHiddenByPanicHideIsMadeAnew) {
  test::Harness h;
  h.shell().set_primary_monitor(Monitor{{0, 0}, {1280, 1024}, 1.0});
  EXPECT_EQ(h.call("region_select"), std::string("null"));
  on_global_shortcut(h.app(), "panic-hide", true);
  EXPECT_FALSE(h.shell().state("region")->visible);
  h.shell().clear_log();
  on_global_shortcut(h.app(), "solve-region", true);
  EXPECT_EQ(h.shell().log(), (std::vector<WindowOp>{{"region", "destroy", ""},
                                                    {"region", "create", "index.html#region"}}));
  EXPECT_TRUE(h.shell().state("region")->visible);
}

TEST(RegionSelect, FailuresComeBackAsText) {
  test::Harness h;
  h.shell().set_primary_monitor(std::nullopt);
  EXPECT_EQ(h.call("region_select").error(), "no primary monitor");
  on_global_shortcut(h.app(), "solve-region", true);  // dropped quietly
  EXPECT_FALSE(h.shell().exists("region"));

  h.shell().set_primary_monitor(Monitor{{0, 0}, {1280, 1024}, 1.0});
  h.shell().fail("region", "create", "the toolkit said no");
  EXPECT_EQ(h.call("region_select").error(), "the toolkit said no");
  EXPECT_FALSE(h.shell().exists("region"));
  EXPECT_EQ(h.state().region_origin.get(), std::nullopt);
}

// The capture waits for the picker to close (what the page does once it has sent its
// selection), and counts from where the picker was last seen. The test's thread is the main
// thread here: it runs what the capture posts.
TEST(ScreenFrame, WaitsForThePickerToCloseAndCountsFromWhereItWas) {
  test::FakeShell shell;
  shell.hold_posts();
  app::Application app;
  app.bind(shell);
  test::FakeShell::State picker;
  picker.position = {0, 30};  // the window manager moved it below a panel
  shell.add("region", picker);
  auto frame = std::async(std::launch::async, [&app] { return screen_frame(app); });
  shell.wait_posted(1);
  EXPECT_EQ(shell.run_posted(), 1);  // its look at the picker
  EXPECT_EQ(frame.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(shell.request_close("region"));
  shell.wait_posted(1);
  EXPECT_EQ(shell.run_posted(), 1);  // one more turn of the main loop once it is gone
  auto got = frame.get();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->origin_x, 0);
  EXPECT_EQ(got->origin_y, 30);
  EXPECT_EQ(got->screen, (solve::ScreenRect{0, 0, 1280, 1024}));

  // A picker that never closes holds a capture up for a bounded time only; a stopped command
  // does not wait for it at all, nor for a main thread that is busy.
  shell.add("region", picker);
  auto held = std::async(std::launch::async, [&app] { return screen_frame(app); });
  while (held.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    shell.run_posted();
  EXPECT_TRUE(held.get().has_value());
  EXPECT_TRUE(shell.exists("region"));
  std::stop_source stop;
  auto stopped = std::async(std::launch::async,
                            [&app, token = stop.get_token()] { return screen_frame(app, token); });
  shell.wait_posted(1);
  stop.request_stop();
  EXPECT_EQ(stopped.get().error().display(), "command stopped");
  shell.run_posted();  // the look runs later; its answer goes nowhere

  // Without a picker ever seen, regions count from the primary monitor's corner.
  test::FakeShell plain_shell;
  app::Application plain;
  plain.bind(plain_shell);
  plain_shell.set_primary_monitor(Monitor{{1920, 0}, {2560, 1440}, 1.0});
  auto corner = screen_frame(plain);
  ASSERT_TRUE(corner.has_value());
  EXPECT_EQ(corner->origin_x, 1920);
  EXPECT_EQ(corner->screen, (solve::ScreenRect{1920, 0, 2560, 1440}));
  plain_shell.set_primary_monitor(std::nullopt);
  EXPECT_EQ(screen_frame(plain).error().display(), "ocr: no primary monitor");
}

}  // namespace
}  // namespace tolm::app

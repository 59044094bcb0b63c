// The application over the shell: what it does before the shell is bound, and the window calls
// by label that skip a window that is not there.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "app/state.h"
#include "app/windows/region_window.h"
#include "app/windows/window_ops.h"
#include "tests/support/fake_shell.h"

namespace tolm::app {
namespace {

using shell::Window;
using test::FakeShell;
using test::WindowOp;

// Gives empty text on success and the error's display text otherwise, so one EXPECT_EQ checks both
// the outcome and the message.
std::string error_of(const OpResult& r) {
  return r ? "" : r.error().display();
}

TEST(Application, BeforeTheShellIsBoundThereAreNoWindows) {
  Application app;
  EXPECT_EQ(app.shell(), nullptr);
  EXPECT_EQ(app.window("main"), nullptr);
  // With no shell bound there is no "main" window, so on_window skips the job and reports success,
  // and window_visible reads false rather than an error.
  EXPECT_TRUE(on_window(app, "main", [](Window& w) { return w.show(); }));
  EXPECT_EQ(window_visible(app, "main"), false);
  // Opening the region window needs a monitor from the shell; unbound, it fails with this text.
  EXPECT_EQ(error_of(open_region_window(app)), "no primary monitor");
  bool ran = false;
  app.post_to_main([&] { ran = true; });
  EXPECT_TRUE(ran) << "no main loop runs yet: the job runs at once";

  FakeShell shell;
  app.bind(shell);
  // Once bound, the application hands out the shell's own window for that label.
  EXPECT_EQ(app.window("main"), shell.window("main"));
}

TEST(Application, WindowCallsByLabelReachTheirWindowOrSkipIt) {
  struct Case {
    std::function<OpResult(Window&)> op;
    WindowOp logged;
  } cases[] = {
      {[](Window& w) { return w.show(); }, {"overlay", "show", ""}},
      {[](Window& w) { return w.set_focusable(true); }, {"overlay", "set_focusable", "true"}},
      {[](Window& w) { return w.set_title("Tolm Overlay"); },
       {"overlay", "set_title", "Tolm Overlay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged.operation);
    FakeShell shell;
    Application app;
    app.bind(shell);
    // Each case's first call succeeds, and the fake shell logs exactly one entry with label,
    // operation name and value as text.
    EXPECT_TRUE(on_window(app, "overlay", c.op));
    EXPECT_EQ(shell.log(), std::vector<WindowOp>{c.logged});
    // The shell's refusal comes back as its text.
    shell.fail("overlay", c.logged.operation, "window is gone");
    EXPECT_EQ(error_of(on_window(app, "overlay", c.op)), "window is gone");
    // A label without a window is skipped.
    EXPECT_TRUE(on_window(app, "region", c.op));
    // The refused call is still logged, while the call for "region", which has no window, adds
    // nothing, so the log holds two entries.
    EXPECT_EQ(shell.log().size(), 2u);
  }
}

TEST(Application, VisibilityOfLiveAndMissingWindows) {
  FakeShell shell;
  Application app;
  app.bind(shell);
  // The fake shell starts with "main" visible and "overlay" hidden; "region" has no window and
  // also reads false.
  EXPECT_EQ(window_visible(app, "main"), true);
  EXPECT_EQ(window_visible(app, "overlay"), false);
  EXPECT_EQ(window_visible(app, "region"), false);
  // A refused is_visible comes back as an error, not as false.
  shell.fail("main", "is_visible", "unknown");
  auto unknown = window_visible(app, "main");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown");
}

TEST(Application, ARegionRecordBecomesTheShellsWindowSpec) {
  web::config::WindowConfig record;
  record.label = "region";
  record.url = "index.html#region";
  record.title = "Select region";
  record.width = 2560;
  record.height = 1440;
  record.x = 0;
  record.y = 0;
  record.decorations = false;
  record.transparent = true;
  record.always_on_top = true;
  record.skip_taskbar = true;
  record.shadow = false;
  record.content_protected = true;
  // Each field of the record is copied into the spec field of the same name.
  const shell::WindowSpec s = shell::window_spec(record);
  EXPECT_EQ(s.label, "region");
  EXPECT_EQ(s.url, "index.html#region");
  EXPECT_EQ(s.title, "Select region");
  EXPECT_EQ(s.width, 2560);
  EXPECT_EQ(s.height, 1440);
  EXPECT_EQ(s.x, 0);
  EXPECT_EQ(s.y, 0);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.transparent && s.always_on_top && s.skip_taskbar && s.content_protected);
  EXPECT_FALSE(s.shadow);
  // The record sets none of these, yet the spec comes out visible, focused and focusable.
  EXPECT_TRUE(s.visible && s.focus && s.focusable);
}

// A task waits for the main thread's answer until its stop: a busy main loop cannot hold an
// aborted task, and the job still runs there later, its answer dropped.
TEST(Application, OnMainAnswersOrEndsItsWaitAtTheStop) {
  FakeShell shell;
  shell.hold_posts();
  Application app;
  app.bind(shell);
  auto answered = std::async(std::launch::async, [&app] {
    return on_main(
        app, [] { return 7; }, std::stop_token{});
  });
  // Posts are held, so the job waits until the test runs it; wait_posted(1) blocks until the task
  // has posted it.
  shell.wait_posted(1);
  shell.run_posted();
  EXPECT_EQ(answered.get(), 7);

  std::stop_source stop;
  std::atomic<bool> ran = false;
  auto waiting = std::async(std::launch::async, [&app, &ran, token = stop.get_token()] {
    return on_main(
        app, [&ran] { ran = true; }, token);
  });
  shell.wait_posted(1);
  stop.request_stop();
  // The stop ends the wait with Stopped before the held job has run.
  EXPECT_EQ(waiting.get(), std::unexpected(rt::WaitError::Stopped));
  EXPECT_FALSE(ran);
  // The dropped job still runs when the main loop gets to it.
  shell.run_posted();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tolm::app

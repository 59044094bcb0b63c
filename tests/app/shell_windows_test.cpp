// The window seam over the shell's windows: each operation reaches the right window call, and
// what the shell answers comes back unchanged.
#include "app/shell_windows.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/setup.h"
#include "tests/support/fake_shell.h"

namespace tolm::app {
namespace {

using test::FakeShell;

// Success becomes an empty string and failure its text, so one EXPECT_EQ checks both that a call
// failed and what it said.
std::string error_of(const OpResult& r) {
  return r ? "" : r.error();
}

// With no shell bound, window operations such as show succeed without doing anything, and queries
// answer empty, false or nullopt. Only create fails, with "the shell has not started".
TEST(ShellWindows, BeforeTheShellStartsThereAreNoWindows) {
  ShellApplication app;
  Windows& w = app.windows();
  EXPECT_TRUE(w.labels().empty());
  EXPECT_FALSE(w.exists("main"));
  EXPECT_TRUE(w.show("main"));
  EXPECT_EQ(w.is_visible("main"), false);
  EXPECT_EQ(w.primary_monitor(), std::nullopt);
  web::config::WindowConfig record;
  record.label = "region";
  EXPECT_EQ(error_of(w.create(record)), "the shell has not started");
}

// Each case pairs a Windows operation with the text the fake shell logs for it. Several names
// differ between the two sides: focus logs set_focus, set_keep_above logs set_always_on_top, and
// set_click_through logs set_ignore_cursor_events.
TEST(ShellWindows, EachOperationReachesItsWindowCall) {
  struct Case {
    std::function<OpResult(Windows&, std::string_view)> op;
    const char* call;
  } cases[] = {
      {[](Windows& w, std::string_view l) { return w.show(l); }, "show"},
      {[](Windows& w, std::string_view l) { return w.hide(l); }, "hide"},
      {[](Windows& w, std::string_view l) { return w.unminimize(l); }, "unminimize"},
      {[](Windows& w, std::string_view l) { return w.focus(l); }, "set_focus"},
      {[](Windows& w, std::string_view l) { return w.set_focusable(l, true); },
       "set_focusable true"},
      {[](Windows& w, std::string_view l) { return w.set_skip_taskbar(l, false); },
       "set_skip_taskbar false"},
      {[](Windows& w, std::string_view l) { return w.set_keep_above(l, true); },
       "set_always_on_top true"},
      {[](Windows& w, std::string_view l) { return w.set_click_through(l, true); },
       "set_ignore_cursor_events true"},
      {[](Windows& w, std::string_view l) { return w.set_content_protected(l, false); },
       "set_content_protected false"},
      {[](Windows& w, std::string_view l) { return w.set_title(l, "Tolm Overlay"); },
       "set_title Tolm Overlay"},
  };
  // A fresh application and shell per case keep call counts at zero. The overlay is added hidden,
  // and main is there to show that nothing leaks to a window with another label.
  for (const auto& c : cases) {
    ShellApplication app;
    FakeShell shell;
    auto& overlay = shell.add("overlay", false);
    auto& main = shell.add("main");
    app.bind(shell);
    EXPECT_TRUE(c.op(app.windows(), "overlay")) << c.call;
    EXPECT_EQ(overlay.calls(), std::vector<std::string>{c.call});
    // The shell's refusal comes back as its text.
    overlay.fail(c.call, "window is gone");
    // Once the fake is told to refuse, the same operation returns the shell's text unchanged.
    EXPECT_EQ(error_of(c.op(app.windows(), "overlay")), "window is gone") << c.call;
    // A label without a window is skipped.
    EXPECT_TRUE(c.op(app.windows(), "region")) << c.call;
    // There are exactly two calls: the accepted one and the refused one. The call on "region",
    // which has no window, adds none.
    EXPECT_EQ(overlay.calls().size(), 2u) << c.call;
    EXPECT_TRUE(main.calls().empty()) << c.call;
  }
}

// Labels come back in the order the windows were added. A missing label is not an error: exists
// and is_visible answer false, and hide succeeds.
TEST(ShellWindows, QueriesAndMissingWindows) {
  ShellApplication app;
  FakeShell shell;
  shell.add("main");
  shell.add("overlay", false);
  // The monitor is a position, a size and a scale factor, and primary_monitor returns it field for
  // field.
  shell.set_primary_monitor(shell::Monitor{{0, 0}, {3840, 2160}, 1.5});
  app.bind(shell);
  Windows& w = app.windows();
  EXPECT_EQ(w.labels(), (std::vector<std::string>{"main", "overlay"}));
  EXPECT_TRUE(w.exists("main"));
  EXPECT_FALSE(w.exists("region"));
  EXPECT_EQ(w.is_visible("main"), true);
  EXPECT_EQ(w.is_visible("overlay"), false);
  EXPECT_EQ(w.is_visible("region"), false);
  EXPECT_TRUE(w.hide("region"));
  EXPECT_EQ(w.primary_monitor(), (shell::Monitor{{0, 0}, {3840, 2160}, 1.5}));
}

// The bool a close handler returns reaches the shell as the result of the fire. Main's handler
// returns true, which keeps it open, and overlay's returns false, which lets it close.
TEST(ShellWindows, CloseAndFocusHandlers) {
  ShellApplication app;
  FakeShell shell;
  auto& main = shell.add("main");
  auto& overlay = shell.add("overlay");
  app.bind(shell);
  std::vector<std::string> heard;
  app.windows().on_close_requested("main", [&] {
    heard.push_back("close main");
    return true;
  });
  app.windows().on_close_requested("overlay", [&] {
    heard.push_back("close overlay");
    return false;
  });
  app.windows().on_focus_changed("main", [&](bool on) { heard.push_back(on ? "focus" : "blur"); });
  // A handler on a label with no window is accepted but never runs.
  app.windows().on_focus_changed("region", [&](bool) { heard.push_back("region"); });

  using shell::WindowEventKind;
  EXPECT_TRUE(main.fire(WindowEventKind::CloseRequested)) << "kept open";
  EXPECT_FALSE(overlay.fire(WindowEventKind::CloseRequested)) << "allowed to close";
  main.fire(WindowEventKind::Focused);
  // A Moved event reaches no focus handler, and the overlay's Focused event reaches none either,
  // because its only handler listens for close requests.
  main.fire(WindowEventKind::Moved);
  main.fire(WindowEventKind::Unfocused);
  overlay.fire(WindowEventKind::Focused);
  EXPECT_EQ(heard, (std::vector<std::string>{"close main", "close overlay", "focus", "blur"}));
}

// Every record field is copied into the shell's WindowSpec. Visible, focus and focusable come out
// true even though the record never sets them.
TEST(ShellWindows, CreatesFromARecord) {
  ShellApplication app;
  FakeShell shell;
  app.bind(shell);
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
  ASSERT_TRUE(app.windows().create(record));
  ASSERT_EQ(shell.created.size(), 1u);
  const shell::WindowSpec& s = shell.created[0];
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
  EXPECT_TRUE(s.visible && s.focus && s.focusable);
  EXPECT_TRUE(app.windows().exists("region"));
  // A second create with the same label is refused with a message naming the label.
  EXPECT_EQ(error_of(app.windows().create(record)), "a window labelled region already exists");
}

}  // namespace
}  // namespace tolm::app

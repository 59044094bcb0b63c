// The window, privacy, microphone and clipboard commands through the dispatcher, the tray's
// handlers, the main window's events and set-up's window steps, over the shell fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "app/settings.h"
#include "app/setup.h"
#include "app/windows/tray.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

// The refusal the fake's windows give for content protection, as the shell does on X11.
constexpr const char* kNoX11 = "content protection is not available on X11";

FakeShell::State visible(bool on) {
  FakeShell::State s;
  s.visible = on;
  return s;
}

// The value defaults to empty for operations like show that carry none.
WindowOp op(std::string label, std::string operation, std::string value = "") {
  return {std::move(label), std::move(operation), std::move(value)};
}

// The constructor makes both windows refuse content protection, then clears the log, so each
// test's log holds only its own calls.
struct WindowCommands : ::testing::Test {
  WindowCommands() {
    // What the shell's windows answer on X11.
    h.shell().fail("main", "set_content_protected", kNoX11);
    h.shell().fail("overlay", "set_content_protected", kNoX11);
    h.shell().clear_log();
  }
  // Whether settings.json exists tells whether a command wrote the settings.
  bool file_exists() { return std::filesystem::exists(home.app_data() / "settings.json"); }

  TempHome home;
  Harness h;
};

// Reading the getters on a first run creates no settings file.
TEST_F(WindowCommands, GettersOnAFirstRun) {
  EXPECT_EQ(h.call("capture_protect_get"), "false");
  EXPECT_EQ(h.call("taskbar_hide_get"), "false");
  EXPECT_EQ(h.call("overlay_click_through_get"), "false");
  EXPECT_EQ(h.call("mic_open_get"), "false");
  EXPECT_FALSE(file_exists());
}

// The overlay reads the control window's status from the shell, which sends each new one to the
// overlay alone; a typed question goes to the control window alone, which holds the interview.
TEST_F(WindowCommands, OverlayStatusAndTypedQuestionsGoToTheirWindowOnly) {
  // Before any status is set, the overlay reads null.
  EXPECT_EQ(h.call("overlay_status_get", "{}", "overlay"), "null");
  const std::string status =
      R"({"listening":true,"micOpen":false,"pttDown":true,"mode":"cloud","snaps":2})";
  EXPECT_EQ(h.call("overlay_status_set", status), "null");
  EXPECT_EQ(h.call("overlay_status_get", "{}", "overlay"), status);
  // Without snaps there are none.
  EXPECT_EQ(h.call("overlay_status_set",
                   R"({"listening":false,"micOpen":true,"pttDown":false,"mode":"local"})"),
            "null");
  // The second status had no snaps, and it is stored and sent with "snaps":0.
  const std::string later =
      R"({"listening":false,"micOpen":true,"pttDown":false,"mode":"local","snaps":0})";
  EXPECT_EQ(h.call("overlay_status_get", "{}", "overlay"), later);
  // The question reaches main as a JSON string, not the object it came in.
  EXPECT_EQ(h.call("overlay_ask", R"({"question":"What is a mutex?"})", "overlay"), "null");
  EXPECT_EQ(h.events().events(), (std::vector<RecordedEvent>{
                                     {"overlay-state", "overlay", status},
                                     {"overlay-state", "overlay", later},
                                     {"overlay-ask", "main", R"("What is a mutex?")"},
                                 }));
  // A status the shell could not show is refused whole.
  EXPECT_FALSE(h.call("overlay_status_set",
                      R"({"listening":"yes","micOpen":false,"pttDown":false,"mode":"auto"})"));
  // The refused status leaves the previous one in place.
  EXPECT_EQ(h.call("overlay_status_get", "{}", "overlay"), later);
}

// Asked for, the refusal is one line; turning it off says nothing.
TEST_F(WindowCommands, CaptureProtectionIsNeverReportedOn) {
  // The stored default is on, yet the getter reports off, because the windows refused the
  // protection.
  EXPECT_TRUE(app::settings_load().capture_protect);  // the stored default
  EXPECT_EQ(h.call("capture_protect_get"), "false");

  ::testing::internal::CaptureStderr();
  // The shell's refusal is returned as the command's error and printed as one stderr line, and
  // nothing is written to settings.
  EXPECT_EQ(h.call("capture_protect_set", R"({"on":true})"), std::unexpected(kNoX11));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("tavik: content protection refused: ") + kNoX11 + "\n");
  EXPECT_FALSE(file_exists());

  ::testing::internal::CaptureStderr();
  // Turning protection off succeeds silently and stores false.
  EXPECT_EQ(h.call("capture_protect_set", R"({"on":false})"), "null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(app::settings_load().capture_protect);
  EXPECT_EQ(h.call("capture_protect_get"), "false");
}

// Only main gets set_skip_taskbar, and the shell's window state follows.
TEST_F(WindowCommands, TaskbarHideAppliesToMainAndPersists) {
  EXPECT_EQ(h.call("taskbar_hide_set", R"({"on":true})"), "null");
  EXPECT_EQ(h.shell().log(), std::vector<WindowOp>{op("main", "set_skip_taskbar", "true")});
  EXPECT_TRUE(h.shell().state("main")->skip_taskbar);
  EXPECT_EQ(h.call("taskbar_hide_get"), "true");
  // Two setters in a row both stay in the file.
  EXPECT_EQ(h.call("capture_protect_set", R"({"on":false})"), "null");
  EXPECT_TRUE(app::settings_load().taskbar_hide);
  // A refusing window is no failure of the command.
  h.shell().fail("main", "set_skip_taskbar", "gone");
  EXPECT_EQ(h.call("taskbar_hide_set", R"({"on":false})"), "null");
  EXPECT_EQ(h.call("taskbar_hide_get"), "false");
}

// The getter follows the window: a value the window refused is not reported.
TEST_F(WindowCommands, ClickThroughStoresOnlyWhatTheWindowTook) {
  EXPECT_EQ(h.call("overlay_click_through_set", R"({"on":true})"), "null");
  EXPECT_TRUE(h.shell().state("overlay")->click_through);
  EXPECT_EQ(h.call("overlay_click_through_get"), "true");

  // The refusal comes back as the error, and the getter still reports on.
  h.shell().fail("overlay", "set_ignore_cursor_events", "no input shape");
  EXPECT_EQ(h.call("overlay_click_through_set", R"({"on":false})"),
            std::unexpected("no input shape"));
  EXPECT_EQ(h.call("overlay_click_through_get"), "true");

  // With no overlay window, turning click-through off answers null and is reported off.
  h.shell().remove("overlay");
  EXPECT_EQ(h.call("overlay_click_through_set", R"({"on":false})"), "null");
  EXPECT_EQ(h.call("overlay_click_through_get"), "false");
}

// The cases run in order on one harness, so the overlay's state carries over between them. The
// first toggle shows the hidden overlay and the second hides it. Show is logged both times it is
// called. Focusable true adds a set_focus after set_focusable.
TEST_F(WindowCommands, OverlayCommands) {
  struct Case {
    const char* command;
    const char* args;
    std::expected<std::string, std::string> answer;
    std::vector<WindowOp> ops;
  } cases[] = {
      {"overlay_focusable", R"({"on":false})", "null", {op("overlay", "set_focusable", "false")}},
      {"overlay_focusable",
       R"({"on":true})",
       "null",
       {op("overlay", "set_focusable", "true"), op("overlay", "set_focus")}},
      {"overlay_toggle", "{}", "null", {op("overlay", "show")}},  // never shown before
      {"overlay_toggle", "{}", "null", {op("overlay", "hide")}},
      {"overlay_show", "{}", "null", {op("overlay", "show")}},
      {"overlay_show", "{}", "null", {op("overlay", "show")}},  // shown already: no change
      {"overlay_focusable",
       R"({})",
       std::unexpected("invalid args `on` for command `overlay_focusable`: command "
                       "overlay_focusable missing required key on"),
       {}},
  };
  // The log is cleared per case so each case's ops list is exact. The missing-key case expects an
  // argument error and no window calls.
  for (const auto& c : cases) {
    h.shell().clear_log();
    EXPECT_EQ(h.call(c.command, c.args), c.answer) << c.command << " " << c.args;
    EXPECT_EQ(h.shell().log(), c.ops) << c.command << " " << c.args;
  }
  // The last show left the overlay visible.
  EXPECT_TRUE(h.shell().state("overlay")->visible);
  EXPECT_FALSE(file_exists());  // focusability is not stored
}

// When set_focusable is refused, its error is returned and no set_focus follows. An is_visible
// failure makes toggle fail with that text.
TEST_F(WindowCommands, OverlayFailuresReachTheCaller) {
  h.shell().fail("overlay", "set_focusable", "refused");
  EXPECT_EQ(h.call("overlay_focusable", R"({"on":true})"), std::unexpected("refused"));
  EXPECT_EQ(h.shell().log(), std::vector<WindowOp>{op("overlay", "set_focusable", "true")});
  h.shell().fail("overlay", "is_visible", "unknown");
  EXPECT_EQ(h.call("overlay_toggle"), std::unexpected("unknown"));
  // With the overlay gone, toggle, focusable and show all answer null.
  h.shell().remove("overlay");
  EXPECT_EQ(h.call("overlay_toggle"), "null");
  EXPECT_EQ(h.call("overlay_focusable", R"({"on":true})"), "null");
  EXPECT_EQ(h.call("overlay_show"), "null");
}

// The flag is shared, so a handle taken before the set sees the new value, which is also stored in
// settings.
TEST_F(WindowCommands, MicrophoneFlagIsLiveAndStored) {
  SharedFlag held = h.state().mic_open;  // as the audio path holds it
  EXPECT_EQ(h.call("mic_open_set", R"({"open":true})"), "null");
  EXPECT_TRUE(held->load());
  EXPECT_EQ(h.call("mic_open_get"), "true");
  EXPECT_TRUE(app::settings_load().mic_open);
  // A call missing the required key gets an argument error and leaves the flag as it was.
  EXPECT_EQ(h.call("mic_open_set", R"({"on":true})"),
            std::unexpected("invalid args `open` for command `mic_open_set`: command "
                            "mic_open_set missing required key open"));
  EXPECT_TRUE(held->load());
}

// Nothing held gives the user message. Empty text gives "". A newline is escaped in the JSON. An
// embedded NUL ends the text at "before". The invalid 0xff byte becomes U+FFFD's UTF-8 bytes. A
// clipboard failure is prefixed "clipboard: ".
TEST_F(WindowCommands, ClipboardText) {
  using namespace std::string_literals;
  struct Case {
    app::ClipboardText held;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {std::nullopt, std::unexpected("No text on the clipboard — copy the problem first.")},
      {std::string(), R"("")"},
      {"two sum\nin O(n)"s, R"x("two sum\nin O(n)")x"},
      {"before\0after"s, R"("before")"},
      {"bad \xff byte"s, "\"bad \xef\xbf\xbd byte\""},
      {fail("the owner did not answer"), std::unexpected("clipboard: the owner did not answer")},
  };
  for (const auto& c : cases) {
    h.shell().set_clipboard(c.held);
    EXPECT_EQ(h.call("clipboard_text"), c.answer);
  }
}

// The body gives its reply to a thread that waits until handle has returned, then replies twice.
TEST(DeferredCommand, AnswersOnceFromAnotherThread) {
  FakeShell fake_shell;
  app::Application fake;
  fake.bind(fake_shell);
  std::atomic<bool> body_returned{false};
  // The jthread is declared before the body so that the body can start it. It is joined explicitly
  // before the final count.
  std::jthread later;
  app::DeferredBody body = [&](app::Inputs&, app::Reply reply) {
    later = std::jthread([&body_returned, reply] {
      while (!body_returned.load()) std::this_thread::yield();
      reply(json::Json("first"));
      reply(json::Json("second"));
    });
  };
  app::Dispatcher dispatcher(fake, with_bodies({{"clipboard_text", body}}));
  shell::InvokeCall call;
  call.command = "clipboard_text";
  std::promise<Result<json::Json>> answered;
  std::atomic<int> answers{0};
  call.respond = [&](Result<json::Json> a) {
    // Only the first answer fulfils the promise, since a second set_value would throw. The counter
    // still records any further answer.
    if (answers.fetch_add(1) == 0) answered.set_value(std::move(a));
  };
  ASSERT_TRUE(dispatcher.handle(call));
  EXPECT_EQ(answers.load(), 0);  // nothing before the body returned
  body_returned = true;
  EXPECT_EQ(answered.get_future().get(), json::Json("first"));
  later.join();
  // Both replies were made by now, and the count of 1 shows that only the first reached respond.
  EXPECT_EQ(answers.load(), 1);
}

// The argument "yes" has the wrong type for `on`. The call answers with an error, and the body
// never runs.
TEST(DeferredCommand, ArgumentErrorsAnswerBeforeTheBodyRuns) {
  FakeShell fake_shell;
  app::Application fake;
  fake.bind(fake_shell);
  bool ran = false;
  app::DeferredBody body = [&](app::Inputs&, app::Reply) { ran = true; };
  app::Dispatcher dispatcher(fake, with_bodies({{"overlay_focusable", body}}));
  CallReply r = invoke(dispatcher, "overlay_focusable", R"({"on":"yes"})");
  EXPECT_FALSE(r.answer.has_value());
  EXPECT_FALSE(ran);
}

// The tray and the main window's own events.
struct TrayAndMainWindow : ::testing::Test {
  // Main is added hidden after binding, and the log is cleared. The test keeps the state pointer
  // so it can change what the app sees.
  TrayAndMainWindow() {
    app.bind(shell);
    shell.add("main", visible(false));
    shell.clear_log();
  }
  TempHome home;
  FakeShell shell;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  app::Application app{state};
};

// The icon is square: icon_size on each side, with 4 bytes per pixel.
TEST_F(TrayAndMainWindow, MenuItemsAndLeftClick) {
  app::TraySpec spec = app::tray_spec(app);
  EXPECT_EQ(spec.tooltip, "Tolm");
  ASSERT_EQ(spec.items.size(), 3u);
  EXPECT_EQ(spec.items[0].id + "|" + spec.items[0].text, "show|Show Tolm");
  EXPECT_EQ(spec.items[1].id + "|" + spec.items[1].text, "overlay|Toggle overlay");
  EXPECT_EQ(spec.items[2].id + "|" + spec.items[2].text, "quit|Quit");
  EXPECT_FALSE(spec.icon_rgba.empty());
  EXPECT_EQ(spec.icon_rgba.size(), std::size_t(spec.icon_size * spec.icon_size * 4));

  const std::vector<WindowOp> show_main{op("main", "show"), op("main", "unminimize"),
                                        op("main", "set_focus")};
  // Activating the tray and choosing Show both show, unminimize and focus main, in that order.
  spec.on_activate();
  EXPECT_EQ(shell.log(), show_main);
  shell.clear_log();
  spec.on_menu("show");
  EXPECT_EQ(shell.log(), show_main);
  shell.clear_log();
  // The refused overlay show surfaces no error, and the unknown menu id logs nothing.
  shell.fail("overlay", "show", "refused");  // dropped
  spec.on_menu("overlay");
  spec.on_menu("something-else");
  EXPECT_EQ(shell.log(), std::vector<WindowOp>{op("overlay", "show")});
  // No quit code is set until Quit is chosen, which sets it to 0.
  EXPECT_FALSE(shell.quit_code());
  spec.on_menu("quit");
  EXPECT_EQ(shell.quit_code(), 0);
}

// The tray brings a hidden main window back; where no tray shows the icon, nothing would, and
// closing quits as the tray's Quit does. A tray host that comes later makes closing hide again.
TEST_F(TrayAndMainWindow, ClosingMainHidesItWhileATrayShowsTheIconAndQuitsWithoutOne) {
  // Main is re-added visible before setup_main_window, which gives it the title "Tolm".
  shell.add("main", visible(true));
  app::setup_main_window(app, [](const std::map<std::string, std::string>&) { return Result<>(); });
  EXPECT_EQ(shell.state("main")->title, "Tolm");

  // Counts the quit entries in the shell's log.
  const auto quits = [&] {
    return std::ranges::count_if(shell.log(),
                                 [](const WindowOp& op) { return op.operation == "quit"; });
  };
  // With no tray shown, the close request still answers true and main is not closed by it. The
  // quit operation ends the run with code 0.
  shell.set_tray_shown(false);
  EXPECT_TRUE(shell.request_close("main"));
  EXPECT_EQ(shell.quit_code(), 0);
  EXPECT_EQ(quits(), 1);

  // With a tray shown, the close request hides main instead, and no second quit is logged.
  shell.set_tray_shown(true);
  EXPECT_TRUE(shell.request_close("main"));
  EXPECT_FALSE(shell.state("main")->visible);
  EXPECT_EQ(quits(), 1);
  // The tray's Show item brings the hidden main window back.
  app::on_tray_menu_event(app, "show");
  EXPECT_TRUE(shell.state("main")->visible);
}

// The main window's handlers share the window's one event feed with every other event.
TEST_F(TrayAndMainWindow, OtherWindowEventsLeaveMainAlone) {
  // Hotkey errors are pending, but these events are neither focus gains nor close requests. The
  // registration callback is therefore never called.
  shell.add("main", visible(true));
  state->hotkey_errors.set("answer-latest (ctrl+alt+a): taken");
  int registrations = 0;
  app::setup_main_window(app, [&](const std::map<std::string, std::string>&) {
    ++registrations;
    return Result<>();
  });
  shell.clear_log();
  using shell::WindowEventKind;
  for (auto kind : {WindowEventKind::Moved, WindowEventKind::Resized, WindowEventKind::Unfocused,
                    WindowEventKind::PageGone})
    shell.fire("main", kind);
  EXPECT_EQ(registrations, 0);
  EXPECT_EQ(shell.log(), std::vector<WindowOp>{});
  EXPECT_TRUE(shell.state("main")->visible);
  // The close request on overlay answers false.
  EXPECT_FALSE(shell.request_close("overlay")) << "only main is kept on a close request";
  EXPECT_FALSE(shell.exists("overlay"));
}

// The registration callback reads both state values. If setup_main_window called it while holding
// either lock, those reads would hang.
TEST_F(TrayAndMainWindow, FocusRetriesFailedHotkeysWithoutNestingLocks) {
  std::vector<std::map<std::string, std::string>> registered;
  Result<> outcome = fail("answer-latest (ctrl+alt+a): taken");
  app::setup_main_window(app, [&](const std::map<std::string, std::string>& map) -> Result<> {
    // Either lock still held here would hang these reads.
    (void)state->hotkey_errors.get();
    (void)state->hotkeys.get();
    registered.push_back(map);
    return outcome;
  });
  state->hotkeys.set({{"answer-latest", "ctrl+alt+a"}});

  // A focus gain with no hotkey errors leaves registrations alone.
  shell.change_focus("main", true);
  EXPECT_TRUE(registered.empty());  // nothing failed: registrations untouched

  state->hotkey_errors.set("answer-latest (ctrl+alt+a): taken");
  // Losing focus never retries, even with errors pending.
  shell.change_focus("main", false);
  EXPECT_TRUE(registered.empty());
  shell.change_focus("main", true);
  // The retry passes the current hotkey map. A failed retry leaves its error text in place.
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0], (std::map<std::string, std::string>{{"answer-latest", "ctrl+alt+a"}}));
  EXPECT_EQ(state->hotkey_errors.get(), "answer-latest (ctrl+alt+a): taken");

  // A default Result is success, so the next focus gain retries once more and clears the errors.
  outcome = {};  // the other program let go
  shell.change_focus("main", true);
  EXPECT_EQ(registered.size(), 2u);
  EXPECT_EQ(state->hotkey_errors.get(), "");
}

// The stored default asks for protection that X11 cannot give: no line at every start.
TEST_F(TrayAndMainWindow, SavedFlagsAtStart) {
  // At start, a protection refusal prints nothing, unlike capture_protect_set. The calls run in
  // order: main and overlay protection, then main's taskbar flag.
  shell.fail("main", "set_content_protected", kNoX11);
  shell.fail("overlay", "set_content_protected", kNoX11);
  app::Settings s;  // capture protection stored on, the rest off
  ::testing::internal::CaptureStderr();
  app::apply_saved_window_flags(app, s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(shell.log(), (std::vector<WindowOp>{op("main", "set_content_protected", "true"),
                                                op("overlay", "set_content_protected", "true"),
                                                op("main", "set_skip_taskbar", "false")}));
  shell.clear_log();
  s.capture_protect = false;
  s.taskbar_hide = true;
  s.overlay_click_through = true;
  app::apply_saved_window_flags(app, s);
  // With click-through on, its call comes last, on the overlay.
  EXPECT_EQ(shell.log(),
            (std::vector<WindowOp>{op("main", "set_content_protected", "false"),
                                   op("overlay", "set_content_protected", "false"),
                                   op("main", "set_skip_taskbar", "true"),
                                   op("overlay", "set_ignore_cursor_events", "true")}));
}

// Set-up puts up a tray whose tooltip is "Tolm".
TEST_F(TrayAndMainWindow, SetupBuildsTheTrayAndFailsWithIt) {
  EXPECT_TRUE(app::app_setup(app, [](app::Application&) {}).has_value());  // no autostart
  ASSERT_TRUE(shell.tray());
  EXPECT_EQ(shell.tray()->tooltip, "Tolm");

  FakeShell other_shell;
  app::Application other;
  other.bind(other_shell);
  // When the fake refuses add_tray, app_setup returns that failure as its own.
  other_shell.fail("", "add_tray", "no menu");
  EXPECT_EQ(app::app_setup(other), fail("no menu"));
}

}  // namespace
}  // namespace tolm::test

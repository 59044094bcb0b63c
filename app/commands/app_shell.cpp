#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/app_info.h"
#include "app/commands/commands.h"
#include "app/settings.h"
#include "app/windows/capture_windows.h"
#include "app/windows/window_ops.h"
#include "base/log.h"
#include "base/text.h"

namespace tolm::app::commands {

namespace {

// Protection can only be asked for where the windows can give it: turning it on is refused
// (and not stored) as soon as a window refuses, with one line; turning it off never fails.
Outcome capture_protect_set(Application& app, bool on) {
  for (std::string_view label : {"main", "overlay"}) {
    auto done =
        on_window(app, label, [on](shell::Window& w) { return w.set_content_protected(on); });
    if (!done && on) {
      log::line("tavik: ", fmt::format("content protection refused: {}", done.error()));
      return std::unexpected(std::move(done.error()));
    }
  }
  Settings s = settings_load();
  s.capture_protect = on;
  settings_store(s);
  return nullptr;
}

Outcome overlay_focusable(Application& app, bool on) {
  TRY(on_window(app, "overlay", [on](shell::Window& w) { return w.set_focusable(on); }));
  if (on) (void)on_window(app, "overlay", [](shell::Window& w) { return w.set_focus(); });
  return nullptr;
}

// Kept for the overlay to read when its page starts, and sent to it.
Outcome overlay_status_set(Inputs& in) {
  json::Json status = json::Json::object({
      {"listening", in.flag("listening")},
      {"micOpen", in.flag("micOpen")},
      {"pttDown", in.flag("pttDown")},
      {"mode", in.text("mode")},
      {"snaps", in.opt_index("snaps").value_or(0)},
  });
  in.state().overlay_status.set(status);
  send_event_to(in.app().events(), "overlay", kOverlayState, status);
  return nullptr;
}

// The text as copied, up to its first NUL, with invalid UTF-8 replaced.
Outcome clipboard_answer(ClipboardText read) {
  if (!read) return fail("clipboard: " + read.error().display());
  if (!*read) return fail("No text on the clipboard — copy the problem first.");
  std::string_view bytes = **read;
  bytes = bytes.substr(0, bytes.find('\0'));
  return json::Json(text::from_utf8_lossy(bytes));
}

// GTK's waiting read would run a nested main loop, letting other commands and hotkeys run in the
// middle of this one: the answer comes when the clipboard's owner has sent the text.
void clipboard_text(Inputs& in, Reply reply) {
  shell::App* shell = in.app().shell();
  if (!shell) {
    reply(clipboard_answer(std::unexpected(no_shell().error())));
    return;
  }
  shell->read_clipboard_text(
      [reply = std::move(reply)](ClipboardText read) { reply(clipboard_answer(std::move(read))); });
}

Outcome set_mic_open(Inputs& in) {
  const bool open = in.flag("open");
  in.state().mic_open->store(open);  // the audio path follows at once
  Settings s = settings_load();
  s.mic_open = open;
  settings_store(s);
  return nullptr;
}

Outcome taskbar_hide_set(Inputs& in) {
  const bool on = in.flag("on");
  apply_taskbar_hide(in.app(), on);
  Settings s = settings_load();
  s.taskbar_hide = on;
  settings_store(s);
  return nullptr;
}

}  // namespace

std::span<const Command> app_shell_commands() {
  static const Args on{{"on", ArgKind::Bool}};
  static const Command commands[] = {
      {.name = "app_info", .body = [](Inputs&) -> Outcome { return app_info(); }},
      {.name = "capture_protect_get",
       .body = [](Inputs&) -> Outcome {
         return kCaptureProtectionAvailable && settings_load().capture_protect;
       }},
      {.name = "capture_protect_set",
       .args = on,
       .body = [](Inputs& in) { return capture_protect_set(in.app(), in.flag("on")); }},
      {.name = "taskbar_hide_get",
       .body = [](Inputs&) -> Outcome { return settings_load().taskbar_hide; }},
      {.name = "taskbar_hide_set", .args = on, .body = taskbar_hide_set},
      {.name = "overlay_click_through_get",
       .body = [](Inputs&) -> Outcome { return settings_load().overlay_click_through; }},
      {.name = "overlay_click_through_set",
       .args = on,
       .body =
           [](Inputs& in) { return null_or(set_overlay_click_through(in.app(), in.flag("on"))); }},
      {.name = "overlay_focusable",
       .args = on,
       .body = [](Inputs& in) { return overlay_focusable(in.app(), in.flag("on")); }},
      {.name = "overlay_show",
       .body = [](Inputs& in) -> Outcome {
         (void)show_overlay(in.app());
         return nullptr;
       }},
      {.name = "overlay_toggle",
       .body = [](Inputs& in) { return null_or(toggle_overlay(in.app())); }},
      {.name = "overlay_status_get",
       .body = [](Inputs& in) -> Outcome { return in.state().overlay_status.get(); }},
      {.name = "overlay_status_set",
       .args = {{"listening", ArgKind::Bool},
                {"micOpen", ArgKind::Bool},
                {"pttDown", ArgKind::Bool},
                {"mode", ArgKind::Text},
                {"snaps", ArgKind::OptIndex}},
       .body = overlay_status_set},
      // The control window holds the interview the question belongs to.
      {.name = "overlay_ask",
       .args = {{"question", ArgKind::Text}},
       .body = [](Inputs& in) -> Outcome {
         send_event_to(in.app().events(), "main", kOverlayAsk, json::Json(in.text("question")));
         return nullptr;
       }},
      {.name = "mic_open_get",
       .body = [](Inputs& in) -> Outcome { return in.state().mic_open->load(); }},
      {.name = "mic_open_set", .args = {{"open", ArgKind::Bool}}, .body = set_mic_open},
      {.name = "clipboard_text", .body = clipboard_text},
  };
  return commands;
}

}  // namespace tolm::app::commands

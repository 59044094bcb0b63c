#include <utility>

#include "app/commands/blocking.h"
#include "app/commands/commands.h"
#include "app/settings.h"
#include "app/windows/window_ops.h"
#include "session/diagnostics.h"
#include "session/session.h"
#include "speech/capture.h"

namespace tolm::app::commands {

namespace {

Outcome session_start(Inputs& in) {
  const auto& state = in.shared_state();
  session::StartParts parts;
  parts.cloud_base_url = in.app().endpoints().cloud_transcription;
  TRY(session::session_start(*state, state, in.app().events(), in.text("modelPath"),
                             in.opt_text("sttMode"), in.stop(), parts));
  return json::Json(nullptr);
}

Outcome session_stop(Inputs& in) {
  session::session_teardown(in.state(), in.state(), in.stop());
  return json::Json(nullptr);
}

Outcome session_end(Inputs& in) {
  session::session_end(in.state(), in.state(), in.stop());
  return json::Json(nullptr);
}

Outcome whisper_preload(Inputs& in) {
  TRY(session::whisper_preload(in.state(), in.text("modelPath"), in.stop()));
  return json::Json(nullptr);
}

Outcome diag_get(Inputs& in) {
  // The device probe talks to the sound server: it runs on the blocking pool, and a probe that
  // failed to run fails the command with its own text.
  auto names = TRY(on_blocking_pool(in, [] { return speech::default_device_names(); }));
  // The saved choices, not the live flags; protection only where the windows can have it.
  const Settings settings = settings_load();
  return session::diagnostics_report(
      in.state(), in.state(),
      {
          .mic_device = std::move(names.microphone),
          .loopback_device = std::move(names.loopback),
          .capture_protect = kCaptureProtectionAvailable && settings.capture_protect,
          .mic_open = settings.mic_open,
          .overlay_click_through = settings.overlay_click_through,
          .hotkey_errors = in.state().hotkey_errors.get(),
      },
      in.stop());
}

}  // namespace

std::span<const Command> session_commands() {
  using enum ArgKind;
  static const Command commands[] = {
      {.name = "session_start",
       .mode = Mode::Async,
       .args = {{"modelPath", Text}, {"sttMode", OptText}},
       .body = session_start},
      {.name = "session_stop", .mode = Mode::Async, .body = session_stop},
      {.name = "session_end", .mode = Mode::Async, .body = session_end},
      {.name = "diag_get", .mode = Mode::Async, .body = diag_get},
      {.name = "whisper_preload",
       .mode = Mode::Async,
       .args = {{"modelPath", Text}},
       .body = whisper_preload},
  };
  return commands;
}

}  // namespace tolm::app::commands

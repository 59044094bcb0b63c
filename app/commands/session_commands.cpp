#include "app/commands/session_commands.h"

#include <utility>

#include "app/commands/blocking.h"
#include "app/settings.h"
#include "app/windows/window_ops.h"
#include "session/diagnostics.h"
#include "session/session.h"
#include "speech/capture.h"

namespace tolm::app::commands {

namespace {

Outcome session_start(Inputs& in) {
  auto state = in.app().try_state();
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

void register_session_commands(Bodies& bodies) {
  bodies.add("session_start", session_start);
  bodies.add("session_stop", session_stop);
  bodies.add("session_end", session_end);
  bodies.add("whisper_preload", whisper_preload);
  bodies.add("diag_get", diag_get);
}

}  // namespace tolm::app::commands

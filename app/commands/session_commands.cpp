#include "app/commands/session_commands.h"

#include <utility>

#include "session/session.h"

namespace tolm::app::commands {

namespace {

Outcome session_start(Inputs& in) {
  auto state = in.app().states().try_state();
  auto started = session::session_start(state, in.app().events(), in.text("modelPath"),
                                        in.opt_text("sttMode"), in.stop());
  if (!started) return std::unexpected(std::move(started.error()));
  return json::Json(nullptr);
}

Outcome session_stop(Inputs& in) {
  session::session_teardown(in.state(), in.stop());
  return json::Json(nullptr);
}

Outcome session_end(Inputs& in) {
  session::session_end(in.state(), in.stop());
  return json::Json(nullptr);
}

Outcome whisper_preload(Inputs& in) {
  auto loaded = session::whisper_preload(in.state(), in.text("modelPath"), in.stop());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return json::Json(nullptr);
}

}  // namespace

void register_session_commands(Bodies& bodies) {
  bodies.add("session_start", session_start);
  bodies.add("session_stop", session_stop);
  bodies.add("session_end", session_end);
  bodies.add("whisper_preload", whisper_preload);
}

}  // namespace tolm::app::commands

/*
 * Gathers the event specs declared beside the code that sends each event into one static table and
 * hands the whole set out as a span.
 */
#include "app/events.h"

#include "app/hotkeys/hotkey_actions.h"
#include "app/windows/window_ops.h"
#include "assist/events.h"
#include "provision/ollama.h"
#include "provision/setup_check.h"
#include "session/adaptors.h"
#include "session/transcript_task.h"
#include "shell/app.h"
#include "solve/capture.h"

namespace tolm::app {

std::span<const EventSpec> event_table() {
  // Static storage keeps the array alive after the function returns, so the span stays valid for
  // the whole program.
  static constexpr EventSpec table[] = {
      session::kTranscript,
      session::kSpeechActivity,
      session::kError,
      kPtt,
      kHotkey,
      kClickThrough,
      solve::kScreenshotDialog,
      provision::kSetupProgress,
      provision::kOllamaReady,
      shell::kWindowMoved,
      shell::kWindowResized,
      assist::kAssistStarted,
      assist::kAssistMode,
      assist::kAssistToken,
      assist::kAssistDone,
      assist::kAssistError,
      kOverlayState,
      kOverlayAsk,
  };
  return table;
}

}  // namespace tolm::app

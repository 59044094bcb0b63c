#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "assist/answer_state.h"
#include "base/json.h"
#include "session/listening_state.h"

// The snapshot of the Diagnostics panel: devices, the loaded speech model, whether a session
// listens, three saved settings, hotkey errors and the latency figures of this run.
namespace tolm::session {

// The element at index round((n - 1) * q) of an ascending list, halves away from zero and
// negative indices as 0; none when that index is past the end (an empty list).
std::optional<std::uint64_t> percentile(std::span<const std::uint64_t> sorted, double q);

// What the command reads of the devices, the saved settings and the hotkeys.
struct DiagProbe {
  std::optional<std::string> mic_device;
  std::optional<std::string> loopback_device;
  bool capture_protect = true;
  bool mic_open = false;
  bool overlay_click_through = false;
  std::string hotkey_errors;
};

// The report object with its nineteen keys in their fixed order (the last, `store_reset`, is
// where a damaged database was kept at start, or null). Reads the answer latencies,
// the cached engine (path and both latency rings under one hold of its lock), the session slot
// and the store handle. Fails only when `stop` is requested while it waits for a lock.
Result<json::Json> diagnostics_report(ListeningState& listening_side,
                                      assist::AnswerState& answer_side, const DiagProbe& probe,
                                      std::stop_token stop = {});

}  // namespace tolm::session

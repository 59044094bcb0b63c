/*
 * Builds the Diagnostics panel's JSON report from the answer side, the listening side and the
 * probe values. Each of the three latency lists is copied, sorted, and reduced by put_latencies to
 * a count, a median and a 95th percentile. The engine's path and rings are read under the engine
 * cache lock. The session slot lock is taken only after that lock is released.
 */
#include "session/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "speech/engine.h"

namespace tolm::session {

namespace {

json::Json optional_text(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

json::Json optional_number(std::optional<std::uint64_t> value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// "{prefix}_samples", "{prefix}_p50_ms" and "{prefix}_p95_ms" of an ascending list.
void put_latencies(json::Json& out, const std::string& prefix,
                   const std::vector<std::uint64_t>& sorted) {
  out[prefix + "_samples"] = static_cast<std::uint32_t>(sorted.size());
  out[prefix + "_p50_ms"] = optional_number(percentile(sorted, 0.5));
  out[prefix + "_p95_ms"] = optional_number(percentile(sorted, 0.95));
}

}  // namespace

// For example, with n = 10, q = 0.95 gives round(8.55) = 9, the last element, and q = 0.5 gives
// round(4.5) = 5. With an empty list, round(-0.5) = -1 is clamped to 0, which is past the end, so
// the result is none.
std::optional<std::uint64_t> percentile(std::span<const std::uint64_t> sorted, double q) {
  // std::round rounds halves away from zero.
  const double x = std::round((static_cast<double>(sorted.size()) - 1.0) * q);
  const std::size_t index = x <= 0.0 ? 0 : static_cast<std::size_t>(x);
  if (index >= sorted.size()) return std::nullopt;
  return sorted[index];
}

Result<json::Json> diagnostics_report(ListeningState& listening_side,
                                      assist::AnswerState& answer_side, const DiagProbe& probe,
                                      std::stop_token stop) {
  std::vector<std::uint64_t> answers = answer_side.answer_latencies.get();
  // Only the local vector is sorted; the stored list keeps its order.
  std::ranges::sort(answers);

  std::optional<std::string> model_path;
  std::vector<std::uint64_t> partials;
  std::vector<std::uint64_t> finals;
  {
    // One hold of the cache lock, so the path and both rings belong to the same engine.
    auto engine = listening_side.engine.lock(stop);
    if (!engine) return fail("diagnostics cancelled");
    // With no cached engine, whisper_model is null and both speech lists are empty, so they report
    // 0 samples and null percentiles.
    if (const auto& cached = **engine) {
      model_path = cached->first;
      partials = cached->second->partial_latencies();
      finals = cached->second->final_latencies();
    }
  }
  std::ranges::sort(partials);
  std::ranges::sort(finals);

  auto session = listening_side.session.lock(stop);
  if (!session) return fail("diagnostics cancelled");
  // listening is true when at least one transcript task handle is in the slot.
  const bool listening = !(*session)->empty();

  json::Json out = json::Json::object();
  out["mic_device"] = optional_text(probe.mic_device);
  out["loopback_device"] = optional_text(probe.loopback_device);
  out["whisper_model"] = optional_text(model_path);
  out["listening"] = listening;
  out["store_ok"] = answer_side.store != nullptr;
  out["capture_protect"] = probe.capture_protect;
  out["mic_open"] = probe.mic_open;
  out["overlay_click_through"] = probe.overlay_click_through;
  out["hotkey_errors"] = probe.hotkey_errors;
  put_latencies(out, "answer", answers);
  put_latencies(out, "stt_partial", partials);
  put_latencies(out, "stt_final", finals);
  const auto repair = answer_side.store_repair.get();
  // A null store_reset means no repair record is set.
  out["store_reset"] = repair ? json::Json(repair->kept.string()) : json::Json(nullptr);
  return out;
}

}  // namespace tolm::session

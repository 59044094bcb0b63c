#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

// The answer request as the page sends it, and its reader. Every refusal text is the one the page
// shows; the dispatcher wraps it as "invalid args `args` for command `assist_generate`: …".
namespace tolm::assist {

// Which backends may answer.
enum class BackendMode : std::uint8_t { Local, Cloud, Auto };

// The answer style. Shared with the warm-up.
enum class InterviewMode : std::uint8_t { Behavioral, Technical, SystemDesign };

// One cloud provider and the model to ask there; an empty model means the provider's default.
struct CloudSlot {
  std::string provider;
  std::string model;
  friend bool operator==(const CloudSlot&, const CloudSlot&) = default;
};

// One earlier exchange of this interview, as the page remembers it.
struct ConvPair {
  std::string question;
  std::string answer;
  friend bool operator==(const ConvPair&, const ConvPair&) = default;
};

// The fields in their positional order.
struct AssistArgs {
  std::string question;
  BackendMode mode = BackendMode::Auto;
  std::optional<InterviewMode> answer_mode;
  std::string local_base_url;
  std::string local_fast_model;
  std::string local_deep_model;
  std::string cloud_provider;
  std::string cloud_model;
  std::vector<CloudSlot> cloud_backups;
  std::string persona;
  std::optional<bool> prefer_deep;
  std::vector<ConvPair> conversation;
  bool silent = false;
  bool bare = false;
  bool cloud_only = false;
  std::vector<std::string> images;  // base64 PNG, no data-URL prefix
  std::string solve_context;
  bool manual = false;
  bool prefetch = false;
  bool speculative = false;
  bool chat = false;
  bool delivered = false;

  friend bool operator==(const AssistArgs&, const AssistArgs&) = default;
};

inline constexpr std::size_t kAssistArgsFields = 22;

// An object (keys visited in ascending byte order, unknown keys skipped, the first missing
// required field named after all entries were read) or an array in field order.
json::Read<AssistArgs> read_assist_args(const json::Json& value);
json::Read<BackendMode> read_backend_mode(const json::Json& value);
// Null reads as no style.
json::Read<std::optional<InterviewMode>> read_interview_mode(const json::Json& value);
json::Read<std::vector<CloudSlot>> read_cloud_slots(const json::Json& value);
json::Read<std::vector<ConvPair>> read_conv_pairs(const json::Json& value);

std::string_view backend_mode_name(BackendMode mode);      // "local", "cloud", "auto"
std::string_view interview_mode_name(InterviewMode mode);  // "behavioral", …

}  // namespace tolm::assist

#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"

// What the set-up panel needs to know before listening: a speech model file on disk and a local
// model server that answers, with the models it holds. Also the pieces the model download and
// the model pull share: the model file names, where a model file lives, the server's root
// address and the progress event.
namespace tolm::provision {

// The known speech model files, in the order the set-up check looks for them.
inline constexpr std::array<std::string_view, 5> kWhisperModelFiles = {
    "ggml-large-v3-turbo-q5_0.bin", "ggml-small.bin", "ggml-small.en.bin", "ggml-base.en.bin",
    "ggml-tiny.en.bin"};
inline constexpr std::string_view kDefaultWhisperModel = "ggml-small.en.bin";

bool is_whisper_model_file(std::string_view name);

// `<app-data>/models/<name>`; "unknown path" when there is no app-data folder. Touches nothing.
Result<std::filesystem::path> model_path(std::string_view name);

// The server's root from an OpenAI-style base address: trailing '/' and "/v1" removed.
std::string ollama_root(std::string_view base_url);

// Outside addresses are used only when they are http or https.
bool is_http_url(std::string_view url);

// A path as text for the page: invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// A regular file, links followed; anything unreadable counts as absent.
bool is_existing_file(const std::filesystem::path& path);

struct SetupStatus {
  bool whisper_ok = false;
  std::string whisper_path;
  bool ollama_ok = false;
  std::vector<std::string> models;
};
json::Json to_json(const SetupStatus& status);

// The speech model path in use and whether the server at `ollama_root(base_url)` lists its
// models within 3 s. The server's absence is no error; only a missing app-data folder is.
Result<SetupStatus> setup_check(std::string_view base_url, std::string_view whisper_path);

// A download's or a pull's progress, to every window: {task, pct (null when absent), msg}.
inline constexpr EventSpec kSetupProgress{"setup-progress", Payload::Record, Reach::All};
void emit_setup_progress(EventSink& events, std::string_view task, std::optional<std::uint8_t> pct,
                         std::string_view msg);

}  // namespace tolm::provision

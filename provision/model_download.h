#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event_sink.h"

// Downloads one of the known speech model files into the models folder, with progress events.
namespace tolm::provision {

// The speech model repository: each file is served at "{base}/resolve/main/{name}".
inline constexpr std::string_view kModelRepoBase = "https://huggingface.co/ggerganov/whisper.cpp";
// A smaller body is an interrupted download, whatever the server declared.
inline constexpr std::uint64_t kMinModelBytes = 50'000'000;

struct ModelSite {
  std::string base;
  // The SHA-1 (lower-case hex) each file must have before it is put in place.
  std::map<std::string, std::string, std::less<>> sha1;
  // A download that brings fewer than `stall_min_bytes` within `stall_window` has stalled.
  std::chrono::milliseconds stall_window{std::chrono::seconds(60)};
  std::uint64_t stall_min_bytes = 60'000;
};

// The repository the program downloads from, with the published digests.
ModelSite model_site();

// Downloads `name` (one of `kWhisperModelFiles`) to its `model_path` through "{path}.part" and
// answers the path as text; a file already there is answered at once. Progress goes out as
// "setup-progress" events with task "whisper". A second download of the same file while one
// runs is refused.
Result<std::string> whisper_download(EventSink& events, std::string_view name,
                                     const ModelSite& site, std::stop_token stop = {});

}  // namespace tolm::provision

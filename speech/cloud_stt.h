#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

// Cloud transcription of finished segments over the OpenAI-compatible audio transcription
// endpoint: a 16-bit WAV image in a multipart form, one attempt per call.
namespace tolm::speech {

// A stalled server must not hold a final segment forever: past this the call fails like any
// other, and the segment is decoded on the device.
inline constexpr std::chrono::milliseconds kCloudRequestLimit{30000};
// After a time-out or a failed connection the endpoint is left alone for this long, so the
// following lines do not each wait out the same stall before the device decodes them.
inline constexpr std::chrono::milliseconds kCloudRestAfterStall{60000};

// Shared by the engine's cloud slot and every call in flight; its settings never change, only
// whether the endpoint is resting after a stall.
class CloudTranscriber {
 public:
  CloudTranscriber(std::string api_key, std::string model, std::string url,
                   std::chrono::milliseconds limit = kCloudRequestLimit,
                   std::chrono::milliseconds rest = kCloudRestAfterStall);

  // The trimmed text, or an stt error whose message starts with "cloud stt ". A time-out or a
  // connection failure starts a rest; an answer with an error status does not.
  Result<std::string> transcribe(std::span<const float> samples, std::string_view prompt,
                                 std::stop_token stop = {}) const;
  // False while resting; the first call after a rest says in the log that the cloud is tried
  // again.
  bool available() const;

  const std::string& url() const { return url_; }
  const std::string& model() const { return model_; }

 private:
  std::string url_;
  std::string api_key_;
  std::string model_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds rest_;
  std::shared_ptr<http::Client> client_;
  mutable std::mutex rest_mu_;
  mutable std::optional<std::chrono::steady_clock::time_point> rest_until_;

  void start_rest() const;
};

std::shared_ptr<const CloudTranscriber> cloud_transcriber_new(std::string api_key,
                                                              std::string model, std::string url);

// The provider's base address without trailing "/", then "/audio/transcriptions".
std::string cloud_transcription_url(std::string_view base_url);

// 44-byte header plus one clamped, truncated 16-bit sample per input sample.
std::string wav_image(std::span<const float> samples);

// The parts of one request, in order; the prompt part only for a non-empty prompt.
std::vector<http::FormPart> transcription_form(std::string wav, std::string_view model,
                                               std::string_view prompt);

// Reads the reply: an object with one string "text" (other members ignored, "text" twice refused)
// or an array of exactly one string.
Result<std::string> parse_transcription(std::string_view body);

}  // namespace tolm::speech

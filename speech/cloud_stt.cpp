/*
 * Sends recorded audio to a cloud transcription endpoint as a multipart form and returns the
 * trimmed text. transcribe turns float samples into a 16 kHz mono 16-bit WAV with wav_image, wraps
 * it with the model and an optional prompt in transcription_form, posts it with a bearer key, and
 * reads the JSON reply with parse_transcription. The API key is masked in every error message that
 * could quote it. A timeout or transport failure starts a rest period, kept in rest_until_ under
 * rest_mu_, during which available() reports false.
 */
#include "speech/cloud_stt.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"

namespace tolm::speech {
namespace {

// The prompt is cut to this many characters through str_prefix_chars.
constexpr std::size_t kPromptMaxChars = 800;
// Only this many characters of an error body reach the message.
constexpr std::size_t kErrorBodyChars = 200;
// An error body is quoted only in part; more than this is never read.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;

// Little-endian, as the RIFF header needs, whatever the host byte order.
void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}

// Example: 0.5 scales to 16383.5 and truncates to 16383; 1.7 clamps to 32767; -1 gives -32767, so
// -32768 never appears; NaN gives silence.
std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  float scaled = c * 32767.0f;
  return static_cast<std::int16_t>(scaled);  // |scaled| <= 32767: truncation toward zero fits
}

// A content type the form accepts: "type/subtype" of token characters.
bool valid_mime(std::string_view m) {
  auto slash = m.find('/');
  // The slash needs text on both sides, so "audio/" and "/wav" fail.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == m.size()) return false;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i == slash) continue;
    unsigned char c = static_cast<unsigned char>(m[i]);
    // This rejects controls, space, non-ASCII bytes and separators; a second slash also fails,
    // since only the first one is skipped.
    if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// Counts "text" members of the top-level object.
struct TextKeyCounter final : json::Sax {
  // Depth 1 is inside the top-level object, so a "text" key in a nested object or array is not
  // counted.
  int depth = 0;
  int text_keys = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth, true; }
  bool key(string_t& k) override {
    if (depth == 1 && k == "text") ++text_keys;
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
};

}  // namespace

// The header is 44 bytes. For one second (n = 16000) the image is 32044 bytes, the RIFF size is
// 32036 and the data size is 32000.
std::string wav_image(std::span<const float> samples) {
  const std::size_t n = samples.size();
  std::string out(44 + 2 * n, '\0');
  char* p = out.data();
  std::memcpy(p, "RIFF", 4);
  // The RIFF size covers everything after these 8 bytes: 36 more header bytes plus the data.
  put_u32(p + 4, static_cast<std::uint32_t>(2 * n + 36));
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  // A 16-byte fmt chunk follows, with format 1 (PCM) and one channel.
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);
  put_u16(p + 22, 1);
  // The rate is 16000 Hz, so the byte rate is 16000 × 2 = 32000, with a block align of 2 and 16
  // bits per sample.
  put_u32(p + 24, 16000);
  put_u32(p + 28, 32000);
  put_u16(p + 32, 2);
  put_u16(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  put_u32(p + 40, static_cast<std::uint32_t>(2 * n));
  for (std::size_t i = 0; i < n; ++i) {
    // The uint16 cast keeps negative samples as two's complement.
    put_u16(p + 44 + 2 * i, static_cast<std::uint16_t>(to_pcm16(samples[i])));
  }
  return out;
}

std::vector<http::FormPart> transcription_form(std::string wav, std::string_view model,
                                               std::string_view prompt) {
  std::vector<http::FormPart> parts;
  // Only the file part has a filename and a content type; the other parts are plain fields.
  parts.push_back({"file", std::move(wav), "audio.wav", "audio/wav"});
  parts.push_back({"model", std::string(model), std::nullopt, std::nullopt});
  parts.push_back({"response_format", "json", std::nullopt, std::nullopt});
  parts.push_back({"temperature", "0", std::nullopt, std::nullopt});
  // An empty prompt leaves the field out entirely.
  if (!prompt.empty()) {
    parts.push_back({"prompt", std::string(text::str_prefix_chars(prompt, kPromptMaxChars)),
                     std::nullopt, std::nullopt});
  }
  return parts;
}

Result<std::string> parse_transcription(std::string_view body) {
  // Duplicate keys get past the parser so that only a repeated "text" is refused below; other
  // repeated keys pass.
  auto parsed = TRY(json::parse_strict(body, {.reject_duplicate_keys = false}));
  const json::Json& v = parsed;
  constexpr std::string_view kExpected = "struct Transcription with 1 element";
  if (v.is_object()) {
    TextKeyCounter counter;
    (void)json::read_strict(body, counter);
    if (counter.text_keys > 1) return fail(json::duplicate_field("text"));
    auto it = v.find("text");
    if (it == v.end()) return fail(json::missing_field("text"));
    return json::read_string(*it);
  }
  // A one-element array is also read as a transcription, with that element as the text.
  if (v.is_array()) {
    if (v.size() != 1) return fail(json::invalid_length(v.size(), kExpected));
    return json::read_string(v[0]);
  }
  return fail(json::invalid_type(v, "struct Transcription"));
}

std::string cloud_transcription_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/audio/transcriptions";
}

CloudTranscriber::CloudTranscriber(std::string api_key, std::string model, std::string url,
                                   std::chrono::milliseconds limit, std::chrono::milliseconds rest)
    : url_(std::move(url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      limit_(limit),
      rest_(rest),
      client_(std::make_shared<http::Client>()) {}

// An expired rest is cleared under the lock, so only the first caller after expiry logs the retry;
// logging runs after the lock is released.
bool CloudTranscriber::available() const {
  {
    std::lock_guard lock(rest_mu_);
    if (!rest_until_) return true;
    if (std::chrono::steady_clock::now() < *rest_until_) return false;
    rest_until_.reset();
  }
  log::line("tavik stt: ", "trying cloud transcription again");
  return true;
}

// Each call restarts the rest from now and extends any rest already running.
void CloudTranscriber::start_rest() const {
  {
    std::lock_guard lock(rest_mu_);
    rest_until_ = std::chrono::steady_clock::now() + rest_;
  }
  log::line("tavik stt: ",
            fmt::format("cloud transcription unreachable; the device transcribes for {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(rest_).count()));
}

std::shared_ptr<const CloudTranscriber> cloud_transcriber_new(std::string api_key,
                                                              std::string model, std::string url) {
  // The limit and rest durations come from the constructor's defaults.
  return std::make_shared<const CloudTranscriber>(std::move(api_key), std::move(model),
                                                  std::move(url));
}

Result<std::string> CloudTranscriber::transcribe(std::span<const float> samples,
                                                 std::string_view prompt,
                                                 std::stop_token stop) const {
  auto fail = [](std::string message) {
    return std::unexpected(AppError::stt(std::move(message)));
  };
  constexpr std::string_view kFileType = "audio/wav";
  if (!valid_mime(kFileType))
    return fail(fmt::format("cloud stt mime: invalid mime type {}", kFileType));

  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.form = transcription_form(wav_image(samples), model_, prompt);
  req.total_limit = limit_;
  // Refused here rather than by the transport, so the key never reaches any error path below.
  if (!http::is_valid_header_value(api_key_)) {
    return fail("cloud stt request: API key contains control characters");
  }
  req.headers = {{"Authorization", "Bearer " + api_key_}};

  // A stalled or unreachable endpoint, as opposed to one that answers with an error.
  auto stalled = [this](const http::Error& e) {
    if (e.kind == http::Error::Kind::TimedOut || e.kind == http::Error::Kind::Transport)
      start_rest();
  };
  // The stop token lets the caller cancel the request.
  auto response = client_->send(std::move(req), stop);
  if (!response) {
    stalled(response.error());
    return fail(fmt::format("cloud stt request: {}",
                            text::hide_secret(response.error().message, api_key_)));
  }

  // An endpoint that answers with an error status is reachable, so this path never starts a rest.
  if (response->status() < 200 || response->status() > 299) {
    // A provider may quote the key it was sent: hidden before the quote is cut, so no start of
    // it is left either.
    bool cut = false;
    auto body = response->read_to_end(kErrorBodyLimit, &cut, stop);
    std::string quoted =
        body ? text::from_utf8_lossy(text::hide_secret(*body, api_key_, cut)) : std::string();
    return fail(fmt::format("cloud stt {}: {}", http::status_text(response->status()),
                            text::str_prefix_chars(quoted, kErrorBodyChars)));
  }
  // A timeout or transport failure while reading the reply also starts a rest.
  auto body = response->read_to_end(kReplyLimit, nullptr, stop);
  if (!body) {
    stalled(body.error());
    return fail(
        fmt::format("cloud stt parse: error decoding response body: {}", body.error().message));
  }
  auto text = parse_transcription(*body);
  if (!text)
    return fail(fmt::format("cloud stt parse: error decoding response body: {}",
                            text::hide_secret(text.error().display(), api_key_)));
  // Surrounding whitespace is trimmed from the returned text.
  return std::string(text::trim(*text));
}

}  // namespace tolm::speech

/*
 * Builds and sends the streaming chat completion request of the OpenAI-compatible protocol.
 * stream_chat_completion checks the key, takes the URL from chat_completions_url and the body from
 * build_chat_body, which asks completion_budget for a token cap chosen by matching the base URL
 * against provider presets. A 2xx response goes on to parse_chat_stream. Any other status becomes
 * a provider error assembled by parse_retry_after, format_retry_after and status_error_message.
 * The key is masked in every error text that could quote it.
 */
#include "llm/openai_compatible.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/json.h"
#include "base/text.h"

namespace tolm::llm {

namespace {

// "host[:port]" of "scheme://host[:port]/path".
std::string_view host_of(std::string_view url) {
  if (const auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return url.substr(0, url.find('/'));
}

// A plain substring test, so the preset's host may appear anywhere in the URL, path included.
bool holds_host_of(std::string_view url, const ProviderPreset& preset) {
  const auto host = host_of(preset.base_url);
  // An unset host must never match every URL.
  return !host.empty() && url.find(host) != std::string_view::npos;
}

// The float's shortest decimal text read back as a double, so the body shows 0.4 and not the
// digits of a widened float.
json::Json float_value(float f) {
  // NaN and infinities have no JSON number, so they are sent as null.
  if (!std::isfinite(f)) return nullptr;
  char buf[64];
  // For 0.4f the shortest text is "0.4", which reads back as the double 0.4 instead of
  // 0.4000000059604645.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

bool is_key_safe(std::string_view key) {
  return http::is_valid_header_value(key);
}

}  // namespace

std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url.append("/chat/completions");
  return url;
}

std::optional<std::uint32_t> completion_budget(std::string_view base_url,
                                               const std::vector<ChatMessage>& messages,
                                               std::span<const ProviderPreset> presets) {
  // Checked before the "nvidia" test, so a URL matching both gets the shrinking budget.
  if (std::ranges::any_of(presets, [&](const ProviderPreset& p) {
        return p.traits.small_context && holds_host_of(base_url, p);
      })) {
    std::uint64_t bytes = 0;
    for (const auto& m : messages) bytes += m.content.size();
    // About three bytes per token plus 200 for overhead, taken from a 7500-token window. Only
    // message text counts, not image data. 9000 bytes give 3200 spent and a budget of 4300. 0
    // bytes give 7300. 30000 bytes give 10200, so the budget is 0, raised to the floor of 1024.
    std::uint64_t spent = bytes / 3 + 200;
    std::uint64_t budget = spent >= 7500 ? 0 : 7500 - spent;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(budget, 1024));
  }
  // For this host the field is left out of the body altogether.
  if (std::ranges::any_of(presets, [&](const ProviderPreset& p) {
        return p.id == "nvidia" && holds_host_of(base_url, p);
      }))
    return std::nullopt;
  return 32768;
}

std::string build_chat_body(const ChatRequest& request, std::string_view base_url,
                            std::span<const ProviderPreset> presets) {
  using json::Json;
  Json messages = Json::array();
  for (const auto& m : request.messages) {
    Json msg = Json::object();
    msg["content"] = m.content;
    msg["role"] = m.role;
    messages.push_back(std::move(msg));
  }
  // Images go only on the last message whose role is "user"; with no such message they are not
  // sent at all.
  if (!request.images.empty()) {
    // Counts down from the last index; `i-- > 0` tests before decrementing, so an empty list runs
    // no pass.
    for (std::size_t i = request.messages.size(); i-- > 0;) {
      if (request.messages[i].role != "user") continue;
      Json parts = Json::array();
      Json text_part = Json::object();
      text_part["text"] = request.messages[i].content;
      text_part["type"] = "text";
      parts.push_back(std::move(text_part));
      for (const auto& image : request.images) {
        Json url = Json::object();
        url["url"] = "data:image/png;base64," + image;
        Json part = Json::object();
        part["image_url"] = std::move(url);
        part["type"] = "image_url";
        parts.push_back(std::move(part));
      }
      // The string content becomes a parts array: the text first, then one image_url part per
      // image in the given order.
      messages[i]["content"] = std::move(parts);
      break;
    }
  }

  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  if (request.temperature) body["temperature"] = float_value(*request.temperature);
  // Absent means no "max_completion_tokens" key.
  if (auto budget = completion_budget(base_url, request.messages, presets))
    body["max_completion_tokens"] = *budget;
  if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
  // Three states: unset adds no chat_template_kwargs, true asks for thinking at "high" effort,
  // false turns thinking off.
  if (request.thinking) {
    Json kwargs = Json::object();
    if (*request.thinking) {
      kwargs["reasoning_effort"] = "high";
      kwargs["thinking"] = true;
    } else {
      kwargs["thinking"] = false;
    }
    body["chat_template_kwargs"] = std::move(kwargs);
  }
  return json::dump_compact(body);
}

// Any byte outside printable ASCII and tab refuses the whole value, including non-ASCII UTF-8.
std::optional<double> parse_retry_after(std::string_view value) {
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return std::nullopt;
  }
  std::string_view s = text::trim(value);
  // from_chars takes no leading '+', so one is removed here; "++5" and "+-5" are refused, while
  // "-5" parses as a negative figure.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  // from_chars also takes "nan(...)", which is no number of seconds.
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The whole trimmed text must be the number: "7s" or "7 8" give nothing.
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinite and underflow as zero, as a plain float parse would.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return d;
}

std::string format_retry_after(double seconds) {
  if (std::isnan(seconds)) return "NaN";
  if (std::isinf(seconds)) return seconds < 0 ? "-inf" : "inf";
  // Large enough for the fixed form of any double, from over 300 integer digits down to the
  // smallest subnormal.
  char buf[512];
  // Fixed notation with no precision gives the shortest round-trip digits: 7.0 gives "7", 1.5
  // gives "1.5".
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string status_error_message(std::uint16_t status, std::optional<double> retry_after,
                                 std::string_view body) {
  std::string out = "HTTP " + http::status_text(status);
  if (retry_after) out += " (retry-after: " + format_retry_after(*retry_after) + "s)";
  out += ": ";
  // The body is appended as given; an empty one leaves the text ending in ": ".
  out.append(body);
  return out;
}

Result<ChatStream> stream_chat_completion(const LlmClient& client, ChatRequest request,
                                          std::stop_token stop) {
  // A key with a line break would otherwise turn into a header of its own.
  if (client.api_key && !is_key_safe(*client.api_key))
    return std::unexpected(AppError::provider("API key contains control characters"));

  http::Request req;
  req.method = "POST";
  req.url = chat_completions_url(client.base_url);
  req.headers.push_back({"Content-Type", "application/json"});
  if (client.api_key) req.headers.push_back({"Authorization", "Bearer " + *client.api_key});
  req.body = build_chat_body(request, client.base_url);
  // Drops messages and images, which may be large Base64, before the exchange that can run for a
  // long time.
  request = {};

  // A provider may quote the key it was sent; no error text carries it on.
  const std::string_view key = client.api_key ? std::string_view(*client.api_key) : "";
  auto response = client.http->send(std::move(req), stop);
  if (!response)
    return std::unexpected(AppError::provider(text::hide_secret(response.error().message, key)));
  std::uint16_t status = response->status();
  // The key goes along so that errors from the stream can be masked as well.
  if (status >= 200 && status <= 299) return parse_chat_stream(std::move(*response), key);

  std::optional<double> hint;
  // A missing or unparsable header leaves no hint in the message.
  if (auto value = response->header("retry-after")) hint = parse_retry_after(*value);
  std::string body;
  bool cut = false;
  // At most kMaxErrorBody bytes are read; if the read fails the body stays empty and the error
  // still carries the status.
  if (auto read = response->read_to_end(kMaxErrorBody, &cut, stop)) body = std::move(*read);
  AppError error = AppError::provider(
      status_error_message(status, hint, text::from_utf8_lossy(text::hide_secret(body, key, cut))));
  // Callers can then act on the status number without parsing the text.
  error.with_http_status(status);
  return std::unexpected(std::move(error));
}

}  // namespace tolm::llm

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/chat_stream.h"
#include "llm/llm_client.h"
#include "llm/providers.h"

// The streaming chat completion request of the OpenAI-compatible protocol.
namespace tolm::llm {

struct ChatMessage {
  std::string role{};  // "system", "user", "assistant"; sent unchanged
  std::string content{};
};

struct ChatRequest {
  std::string model{};
  std::vector<ChatMessage> messages{};
  std::vector<std::string> images{};  // PNG as standard Base64, no prefix
  std::optional<std::string> reasoning_effort{};
  std::optional<float> temperature{};
  std::optional<bool> thinking{};
};

// Error bodies are read up to this size; a larger one is cut there.
inline constexpr std::size_t kMaxErrorBody = 64 << 10;

// "{base_url without trailing slashes}/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// "max_completion_tokens" for a base URL: a budget shrinking with the prompt when the URL holds
// the host of a row with a small context, none for the host of the "nvidia" row, 32768 otherwise.
// Plain substring tests on the URL.
std::optional<std::uint32_t> completion_budget(
    std::string_view base_url, const std::vector<ChatMessage>& messages,
    std::span<const ProviderPreset> presets = provider_presets());

// The request body, compact, keys in the protocol's order.
std::string build_chat_body(const ChatRequest& request, std::string_view base_url,
                            std::span<const ProviderPreset> presets = provider_presets());

// The Retry-After figure when the header is a plain decimal number; HTTP dates and anything
// else give nothing.
std::optional<double> parse_retry_after(std::string_view value);
// The figure as shown in error texts: shortest form, no fraction when whole ("7", "1.5").
std::string format_retry_after(double seconds);
// "HTTP 429 Too Many Requests (retry-after: 7s): body" or "HTTP 401 Unauthorized: body".
std::string status_error_message(std::uint16_t status, std::optional<double> retry_after,
                                 std::string_view body);

// Sends the request and returns once the status and headers are in. A failure is a provider
// error; for an HTTP status it carries the status as a number too. A stop request ends the
// exchange.
Result<ChatStream> stream_chat_completion(const LlmClient& client, ChatRequest request,
                                          std::stop_token stop = {});

}  // namespace tolm::llm

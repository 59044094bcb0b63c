#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "assist/answer_state.h"
#include "assist/assist_args.h"
#include "base/http.h"

// Warm-up ahead of the first answer: a local model server loads its model, and the pool of the
// remote HTTP client holds an open connection to a cloud provider's host.
namespace tolm::assist {

// The local server may take long to load a model, but a request that never answers must not
// stay behind: the page repeats the warm-up every 240 s.
inline constexpr std::chrono::seconds kWarmModelLimit{30};
inline constexpr std::chrono::seconds kWarmConnectionLimit{4};
// A model list is a few kilobytes; a larger body is not read to the end.
inline constexpr std::size_t kWarmBodyLimit = 1 << 20;

struct WarmModelRequest {
  std::string base_url{};
  std::string model{};
  std::optional<InterviewMode> mode{};
  std::string persona{};
};

// Sends a streaming chat request shaped like an answer to the question "ok" (the mode's system
// prompt, the context documents within 6,000 characters, temperature 0) to the local server,
// takes the first item of the reply and drops the stream. Fails with the request's error text
// when no stream opened, including when none opened within `limit`; whatever the first item
// is, or when it does not come within `limit`, it succeeds.
Result<void> warm_model(AnswerState& state, const WarmModelRequest& request,
                        std::stop_token stop = {}, std::chrono::seconds limit = kWarmModelLimit);

// GET "{base_url without trailing slashes}/models" without headers of its own, on `client`; the
// body is read within the same limit so the connection stays in the client's pool. Every
// outcome is ignored.
void warm_connection_to(std::string_view base_url, http::Client& client, std::stop_token stop = {},
                        std::chrono::milliseconds limit = kWarmConnectionLimit);

// The provider's preset on the remote client; an unknown or local provider sends nothing.
void warm_connection(std::string_view provider_id, std::stop_token stop = {});

}  // namespace tolm::assist

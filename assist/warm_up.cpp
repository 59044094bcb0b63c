/*
 * Warm-up calls that prepare a backend before a real answer and ignore what it sends back.
 * warm_model opens a streaming chat request to a local model server and waits for one item under a
 * single time limit. warm_connection_to fetches a model list so an HTTP connection is left in the
 * pool, and warm_connection takes that URL from a provider preset.
 */
#include "assist/warm_up.h"

#include <utility>

#include "assist/context_blocks.h"
#include "assist/generate.h"
#include "assist/prompt.h"
#include "base/stop_link.h"
#include "llm/llm_client.h"
#include "llm/openai_compatible.h"
#include "llm/providers.h"

namespace tolm::assist {

namespace {

constexpr std::size_t kWarmContextBudget = 6000;

std::string models_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url.append("/models");
  return url;
}

}  // namespace

Result<void> warm_model(AnswerState& state, const WarmModelRequest& request, std::stop_token stop,
                        std::chrono::seconds limit) {
  const auto started = rt::Clock::now();
  const std::string context = build_context_block(state, request.persona, kWarmContextBudget);
  const llm::LlmClient client = llm::new_llm_client(request.base_url, std::nullopt, "local", true);
  llm::ChatRequest chat{
      .model = request.model,
      .messages = build_system_prompt("ok", request.mode, {}, context, ""),
      .temperature = 0.0f,
  };
  auto stream = TRY(start_backend_stream(client, std::move(chat), limit, true, stop));

  // The server has the request: the first item, whatever it is, ends the warm-up, and dropping
  // the stream closes the request.
  rt::StopLink first_item(stop);
  // The deadline gets only what remains of `limit` after the stream opened, so opening and the
  // first item share one limit.
  first_item.arm_deadline(limit - (rt::Clock::now() - started));
  (void)stream.next(first_item.token());
  return {};
}

void warm_connection_to(std::string_view base_url, http::Client& client, std::stop_token stop,
                        std::chrono::milliseconds limit) {
  // Taken before the send, so the body drain gets only what the request left of the same limit.
  const auto deadline = rt::Clock::now() + limit;
  http::Request request{.method = "GET", .url = models_url(base_url), .total_limit = limit};
  auto response = client.send(std::move(request), stop);
  if (!response) return;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now());
  if (left.count() > 0) response->drain(left, kWarmBodyLimit, stop);
}

void warm_connection(std::string_view provider_id, std::stop_token stop) {
  auto preset = llm::find_provider(provider_id);
  if (!preset || preset->local) return;
  warm_connection_to(preset->base_url, *http::remote_client(), stop);
}

}  // namespace tolm::assist

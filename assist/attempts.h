#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assist/answer_state.h"
#include "assist/assist_args.h"
#include "assist/prompt.h"
#include "base/error.h"
#include "llm/keystore.h"
#include "llm/openai_compatible.h"
#include "llm/providers.h"

// Which backends may answer a request, in which order, with which key and model, and what each
// one is asked besides the prompt.
namespace tolm::assist {

// Where providers and their keys come from: the provider table and the key store in the
// program, a table of local peers in tests.
struct ProviderDirectory {
  std::function<std::optional<llm::ProviderPreset>(std::string_view)> find;
  std::function<Result<llm::KeyList>(std::string_view)> read_keys;

  static ProviderDirectory system();
};

// The main slot, then the backups; empty provider texts and repeated providers dropped.
std::vector<CloudSlot> cloud_slot_list(const AssistArgs& args);

// `keys` rotated left by the provider's counter, which then moves on by one. One key: as is,
// counter untouched.
std::vector<std::string> rotate_keys(std::vector<std::string> keys, const std::string& provider,
                                     PlainMutex<std::map<std::string, std::uint64_t>>& rotation);

struct CloudAttempts {
  std::vector<llm::ResolvedProvider> attempts;
  std::vector<std::string>
      errors;  // "{provider}: {error}" for providers whose keys could not be read
  // Why a slot gave no attempt without an error: an unknown provider, no stored key.
  std::vector<std::string> skipped;
};
// One attempt per keyless provider and one per stored key of the others, in slot order.
CloudAttempts cloud_attempts(const std::vector<CloudSlot>& slots, const ProviderDirectory& dir,
                             PlainMutex<std::map<std::string, std::uint64_t>>& rotation);

// The deep local model for code, long or many-line questions unless `preferDeep` says otherwise.
bool wants_deep_model(const AssistArgs& args);
// The provider id an answer of the local endpoint goes under, in its events and its stored row.
inline constexpr std::string_view kLocalProviderId = "local";

llm::ResolvedProvider local_attempt(const AssistArgs& args);

// The attempts by mode, without local endpoints when `cloudOnly` is set.
std::vector<llm::ResolvedProvider> order_attempts(const AssistArgs& args,
                                                  std::vector<llm::ResolvedProvider> cloud);

// Why a request has no attempt at all (only a `cloudOnly` one can have none): in plain words,
// naming a provider as unknown only when it is.
std::string no_attempt_reason(const AssistArgs& args, const CloudAttempts& cloud);

std::optional<std::string> reasoning_effort(const llm::ProviderTraits& traits, bool bare,
                                            std::string_view question);
// How long the opening of an attempt's stream may take.
std::chrono::seconds start_limit(const llm::ResolvedProvider& attempt, bool bare);
llm::ChatRequest build_attempt_request(const AssistArgs& args, const PromptInputs& inputs,
                                       const llm::ResolvedProvider& attempt);

// The wait a rate-limited provider asks for, from its error text: "retry-after: {n}s" or
// "try again in {n}s". Nothing when absent, unreadable or negative.
std::optional<double> rate_limit_delay(std::string_view error_text);
inline constexpr double kMaxRateLimitWait = 30.0;

// The address without a user or password part, for log lines.
std::string url_for_log(std::string_view url);

}  // namespace tolm::assist

#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "assist/answer_state.h"
#include "assist/assist_args.h"
#include "llm/openai_compatible.h"

// What one answer request asks the model: the system message (the coaching prompt, the context
// and memory blocks, a style paragraph, a drawing rule), the recent exchanges and the question.
namespace tolm::assist {

// Context budgets in characters of document text, by the backend's context window.
inline constexpr std::size_t kCloudContextBudget = 120000;
inline constexpr std::size_t kFastCloudContextBudget = 9000;  // providers with a small context
inline constexpr std::size_t kLocalContextBudget = 6000;
inline constexpr std::size_t kHistoryPairs = 4;
inline constexpr std::size_t kHistoryAnswerChars = 1000;
inline constexpr std::size_t kSolveContextChars = 6000;

// The request's view of the application's memory, built once before the first attempt and read
// by every attempt without locks.
struct PromptInputs {
  std::vector<Exchange> history;  // oldest first, at most 4
  std::string cloud_context;
  std::string fast_cloud_context;
  std::string local_context;
  std::string cloud_memory;  // with the coding exercise
  std::string local_memory;  // without it
  bool reply_rules_sent = false;
};

// The alphanumeric characters, lower-cased one by one; everything else dropped.
std::string normalize_question_text(std::string_view text);
// Same normal form, and not an empty one.
bool questions_match(std::string_view a, std::string_view b);

// The earlier exchanges sent with the question: the page's own pairs completed from `recent`,
// or `recent` alone without a last pair that asks exactly this question.
std::vector<Exchange> select_history(const AssistArgs& args, std::span<const Exchange> recent);

// The drawing rule the question calls for (empty when it asks for no drawing).
std::string_view drawing_rule(std::string_view question, std::optional<InterviewMode> mode);
// The style paragraph of an answer mode (empty for none).
std::string_view style_paragraph(std::optional<InterviewMode> mode);

// System message, then each history pair as user and assistant (answers cut to 1,000
// characters), then the question exactly as received.
std::vector<llm::ChatMessage> build_system_prompt(std::string_view question,
                                                  std::optional<InterviewMode> mode,
                                                  std::span<const Exchange> history,
                                                  std::string_view context_block,
                                                  std::string_view memory_block);

// Reads the recent exchanges, the digest notes and the context documents, one lock at a time.
// Nothing when `stop` is requested while waiting for a lock.
std::optional<PromptInputs> prepare_prompt(const AssistArgs& args, AnswerState& state,
                                           std::stop_token stop = {});

// The blocks an attempt's backend gets: local servers the small block and no coding exercise,
// providers with a small context window the fast-cloud block, every other provider the large one.
struct AttemptBlocks {
  std::string_view context;
  std::string_view memory;
};
AttemptBlocks blocks_for(const PromptInputs& inputs, const llm::ProviderTraits& traits, bool local);

// The messages of one attempt; for a problem-solving request the system message is the
// competitive-programming prompt alone.
std::vector<llm::ChatMessage> attempt_messages(const AssistArgs& args, const PromptInputs& inputs,
                                               const llm::ProviderTraits& traits, bool local);

}  // namespace tolm::assist

/*
 * Turns one answer request into chat messages. prepare_prompt copies the recent exchanges, the
 * digest notes and the context documents out of AnswerState, taking one lock at a time, into a
 * PromptInputs. It picks the history with select_history and appends rule texts chosen by the
 * request's flags. Each attempt then calls attempt_messages, which takes its blocks from
 * blocks_for and joins them through build_system_prompt. Question normalization decides which
 * history pairs count as repeats, and drawing_rule scans the ASCII words of the lower-cased
 * question.
 */
#include "assist/prompt.h"

#include <algorithm>
#include <array>

#include "assist/context_blocks.h"
#include "assist/prompt_texts.h"
#include "base/text.h"

namespace tolm::assist {

namespace {

// Matched only as whole words of the lower-cased question, so "drawn" or "sketches" do not count.
constexpr std::array<std::string_view, 11> kDrawWords = {
    "erd",     "hld",     "lld",      "draw",      "draws",     "sketch",
    "drawing", "diagram", "diagrams", "flowchart", "whiteboard"};
// Only under the system-design style: there, these words mean a picture of the system.
constexpr std::array<std::string_view, 5> kDesignDrawWords = {"design", "topology", "architect",
                                                              "components", "architecture"};
// Matched as substrings, so these can span word boundaries; the single words below must match a
// whole word.
constexpr std::array<std::string_view, 3> kStepPhrases = {"step by step", "step-by-step",
                                                          "from scratch"};
constexpr std::array<std::string_view, 5> kStepWords = {"steps", "stages", "phases", "roadmap",
                                                        "sequence"};

// Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they never count as part of a
// word.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Maximal runs of ASCII letters and digits; anything else, non-ASCII letters too, separates.
std::vector<std::string_view> ascii_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Example: "ERD/hld, draw!" yields "ERD", "hld" and "draw"; a string with no letters or digits
  // yields no words.
  while (i < s.size()) {
    while (i < s.size() && !is_ascii_alnum(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_ascii_alnum(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

template <std::size_t N>
bool any_word_in(const std::vector<std::string_view>& words,
                 const std::array<std::string_view, N>& list) {
  // True when any word equals any list entry exactly.
  return std::ranges::any_of(
      words, [&](std::string_view w) { return std::ranges::find(list, w) != list.end(); });
}

// A missing document and an empty one are both reported as absent.
bool has_text(const ContextDocuments& documents, const std::string& kind) {
  auto it = documents.find(kind);
  return it != documents.end() && !it->second.empty();
}

}  // namespace

// Example: "What's O(n)?" becomes "whatson".
std::string normalize_question_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(text, pos);
    // `pos` has already moved past the skipped character, so the loop still advances.
    if (!text::is_alphabetic(c) && !text::is_numeric(c)) continue;
    // ASCII fast path; other characters are lower-cased through the text library.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else {
      // One character at a time, so no context rule (a final sigma) applies.
      out += text::to_lower(text.substr(start, pos - start));
    }
  }
  return out;
}

bool questions_match(std::string_view a, std::string_view b) {
  const std::string na = normalize_question_text(a);
  // An empty normal form never matches, so "?" and "!" are not treated as the same question.
  return !na.empty() && na == normalize_question_text(b);
}

std::vector<Exchange> select_history(const AssistArgs& args, std::span<const Exchange> recent) {
  std::vector<Exchange> list;
  // A bare request sends no history at all.
  if (args.bare) return list;
  if (args.conversation.empty()) {
    list.assign(recent.begin(), recent.end());
    // Compared byte for byte: the page asking the very same question again.
    if (!list.empty() && list.back().question == args.question) list.pop_back();
  } else {
    // The current question is seeded here, so a recent exchange that repeats it is dropped as
    // well.
    std::vector<std::string> known = {normalize_question_text(args.question)};
    for (const auto& pair : args.conversation) {
      if (text::trim(pair.question).empty() || text::trim(pair.answer).empty()) continue;
      list.push_back({pair.question, pair.answer});
      known.push_back(normalize_question_text(pair.question));
    }
    for (const auto& exchange : recent) {
      const std::string normal = normalize_question_text(exchange.question);
      // A recent exchange whose question normalizes to nothing is always kept.
      if (!normal.empty() && std::ranges::find(known, normal) != known.end()) continue;
      list.push_back(exchange);
    }
  }
  // Only the newest kHistoryPairs are kept. Page pairs come first, so they are cut first: six
  // entries lose the oldest two.
  if (list.size() > kHistoryPairs)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kHistoryPairs));
  return list;
}

std::string_view drawing_rule(std::string_view question, std::optional<InterviewMode> mode) {
  const std::string lower = text::to_lower(question);
  const auto words = ascii_words(lower);
  // A missing mode compares unequal to SystemDesign, so design words then never call for a
  // drawing.
  const bool drawing = any_word_in(words, kDrawWords) || (mode == InterviewMode::SystemDesign &&
                                                          any_word_in(words, kDesignDrawWords));
  if (!drawing) return {};
  // Only consulted once a drawing is asked for; it picks the step-by-step variant of the rule.
  const bool in_steps =
      std::ranges::any_of(kStepPhrases,
                          [&](std::string_view p) { return lower.find(p) != std::string::npos; }) ||
      any_word_in(words, kStepWords);
  return in_steps ? kDrawStepsRule : kDrawRule;
}

std::string_view style_paragraph(std::optional<InterviewMode> mode) {
  if (!mode) return {};
  switch (*mode) {
    case InterviewMode::Behavioral:
      return kStyleBehavioral;
    case InterviewMode::Technical:
      return kStyleTechnical;
    case InterviewMode::SystemDesign:
      return kStyleSystemDesign;
  }
  // Reached only for a value outside the enumerators.
  return {};
}

std::vector<llm::ChatMessage> build_system_prompt(std::string_view question,
                                                  std::optional<InterviewMode> mode,
                                                  std::span<const Exchange> history,
                                                  std::string_view context_block,
                                                  std::string_view memory_block) {
  const std::string_view style = style_paragraph(mode);
  const std::string_view drawing = drawing_rule(question, mode);
  std::string system;
  system.reserve(kAnswerSystemPrompt.size() + context_block.size() + memory_block.size() +
                 style.size() + drawing.size());
  system += kAnswerSystemPrompt;
  system += context_block;
  system += memory_block;
  system += style;
  system += drawing;

  std::vector<llm::ChatMessage> messages;
  // One slot for the system message, one for the question, and two for each history pair.
  messages.reserve(2 + 2 * history.size());
  messages.push_back({"system", std::move(system)});
  for (const auto& pair : history) {
    messages.push_back({"user", pair.question});
    messages.push_back(
        {"assistant", std::string(text::str_prefix_chars(pair.answer, kHistoryAnswerChars))});
  }
  // The question goes in unnormalized, exactly as received.
  messages.push_back({"user", std::string(question)});
  return messages;
}

std::optional<PromptInputs> prepare_prompt(const AssistArgs& args, AnswerState& state,
                                           std::stop_token stop) {
  PromptInputs in;
  if (!args.bare) {
    std::vector<Exchange> recent;
    {
      // The copy is made while the lock is held, and the lock is released before the digest lock
      // is taken. A failed lock means `stop` fired.
      auto guard = state.recent.lock(stop);
      if (!guard) return std::nullopt;
      recent = **guard;
    }
    in.history = select_history(args, recent);

    // One block per backend class, each cut to its own budget; blocks_for chooses later.
    in.cloud_context = build_context_block(state, args.persona, kCloudContextBudget);
    in.fast_cloud_context = build_context_block(state, args.persona, kFastCloudContextBudget);
    in.local_context = build_context_block(state, args.persona, kLocalContextBudget);

    std::string notes;
    {
      auto guard = state.digest.lock(stop);
      if (!guard) return std::nullopt;
      notes = **guard;
    }
    // Only the cloud memory carries the coding exercise, cut to kSolveContextChars.
    in.cloud_memory = build_session_memory_block(
        notes, text::str_prefix_chars(args.solve_context, kSolveContextChars));
    in.local_memory = build_session_memory_block(notes, {});
  }

  // Rules go into both memory blocks; small-context providers use cloud_memory too, so they also
  // receive them.
  auto add_rule = [&](std::string_view rule) {
    in.cloud_memory += rule;
    in.local_memory += rule;
  };
  // Reply-mode rules are sent only when there is history and the request is not silent, manual or
  // speculative. The override is only ever added after them.
  if (!args.bare && !args.silent && !args.manual && !args.speculative && !in.history.empty()) {
    add_rule(kReplyModeRules);
    in.reply_rules_sent = true;
    if (args.delivered) add_rule(kReplyModeOverride);
  }
  if (!args.bare && !args.silent) {
    // The role is known when the "jd" or the "prep" document has text.
    const bool role_known = state.context.with([](const ContextDocuments& documents) {
      return has_text(documents, "jd") || has_text(documents, "prep");
    });
    if (role_known) add_rule(kRoleFitRule);
  }
  // For a bare request this rule is lost, because attempt_messages replaces the whole system
  // message.
  if (args.chat) add_rule(kTypedChatRule);
  return in;
}

AttemptBlocks blocks_for(const PromptInputs& inputs, const llm::ProviderTraits& traits,
                         bool local) {
  // A local backend gets the small block even when its traits report a small context.
  if (local) return {inputs.local_context, inputs.local_memory};
  if (traits.small_context) return {inputs.fast_cloud_context, inputs.cloud_memory};
  return {inputs.cloud_context, inputs.cloud_memory};
}

std::vector<llm::ChatMessage> attempt_messages(const AssistArgs& args, const PromptInputs& inputs,
                                               const llm::ProviderTraits& traits, bool local) {
  const AttemptBlocks blocks = blocks_for(inputs, traits, local);
  auto messages = build_system_prompt(args.question, args.answer_mode, inputs.history,
                                      blocks.context, blocks.memory);
  // History is already empty for a bare request, so only the question follows this prompt.
  if (args.bare) messages.front().content = std::string(kBareSystemPrompt);
  return messages;
}

}  // namespace tolm::assist

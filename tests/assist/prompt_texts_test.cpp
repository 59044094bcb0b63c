/*
 * Checks the prompt constants against a table. Each row gives a constant, its rough byte size, the
 * exact text it opens with, an optional ending and fragments that must appear in order after the
 * opening. One test walks that table. A second test checks layout: the two system prompts are
 * single lines, the four rule blocks open with a blank line and hold no other line break, and the
 * style and drawing paragraphs open with exactly one space. Together these fix each prompt's
 * structure while the wording between the quoted fragments may change.
 */
#include "assist/prompt_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm::assist {
namespace {

// One row of expectations for a prompt constant; name only labels failures through SCOPED_TRACE.
struct TextCase {
  const char* name;
  std::string_view text;
  // Nominal length in bytes; any size within 5 percent passes, so 13204 admits roughly 12544 to
  // 13864.
  std::size_t bytes;
  // Exact prefix the text must start with; the ordered search for quoted fragments begins just
  // past it.
  std::string_view opening;
  // Each fragment is searched from where the previous one ended, so an empty list checks only
  // opening, ending and size.
  std::vector<std::string_view> quoted;  // must appear in this order
  // Defaults to empty, and every string ends with the empty view, so rows without an ending pass
  // that check trivially.
  std::string_view ending = {};
};

// A function-local static, built on first call and reused; its string_views refer to the constants
// themselves.
const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases = {
      {"answer system prompt",
       kAnswerSystemPrompt,
       13204,
       "You are Tolm, an interview assistant.",
       {"THE FIRST SENTENCE MUST CONTAIN THE ANSWER, and no other rule here may displace it.",
        "NEVER OPEN WITH A FIXED FORMULA.",
        "\"the core challenge\"",
        "For most questions then give",
        "BUDGET —",
        "THE SAME BAN APPLIES TO OPENINGS",
        "EXCEPTION —",
        "120 to 220",
        "Still connected spoken prose, never a list.",
        "MATCH THE DEPTH TO THE STAKES —",
        "Every word must sound natural spoken aloud",
        "ONE EXAMPLE PER ANSWER, FINISHED.",
        "\"there was also a time when…\"",
        "THE REJECTED ALTERNATIVE —",
        "IMPACT —",
        "NEVER invent a statistic.",
        "THE TEST FOR ANY FIGURE IS WHETHER IT SURVIVES THE NEXT QUESTION.",
        "OWNERSHIP —",
        "\"I\"",
        "\"the team did X, I owned Y\"",
        "\"We built it\"",
        "SETBACK —",
        "CONFLICT —",
        "CLARIFY —",
        "DELIVERY —",
        "PUNCTUATE FOR THE BREATH:",
        "A COMMA IS NOT A SUBSTITUTE FOR A FULL STOP",
        "\"and\"",
        "HUMAN VOICE —",
        "\"There are three reasons\"",
        "\"Firstly/Secondly/Finally\"",
        "\"In conclusion\"",
        "\"It is worth noting\"",
        "\"Overall\"",
        "\"um\"",
        "\"like\"",
        "\"you know\"",
        "\"basically\""},
       " No preamble."},
      {"behavioral style",
       kStyleBehavioral,
       571,
       " Follow the STAR arc",
       {"STAR is the skeleton, never spoken labels: do NOT say the words Situation, Task, Action "
        "or Result out loud."}},
      {"technical style",
       kStyleTechnical,
       341,
       " Lead with a one-line plain-English definition",
       {"Correctness first; stay tight and concrete over exhaustive."}},
      {"system-design style",
       kStyleSystemDesign,
       455,
       " Talk through it like you're at a whiteboard with a colleague.",
       {"Connected spoken prose in that order, never a bulleted spec."}},
      {"drawing rule",
       kDrawRule,
       418,
       " THE INTERVIEWER ASKED FOR A DRAWING.",
       {"This rule overrides the ban on diagrams and code blocks above; every other rule still "
        "holds."},
       "Name a concrete technology on each box."},
      {"drawing-in-steps rule",
       kDrawStepsRule,
       905,
       " THE INTERVIEWER ASKED YOU TO DRAW IT IN STEPS.",
       {"This rule overrides the ban on diagrams and code blocks above; every other rule still "
        "holds.",
        "NUMBER EVERY STEP."}},
      {"reply-mode rules",
       kReplyModeRules,
       6270,
       "\n\nREPLY MODE —",
       {"ANSWERED, never the shorter ANSWER; NEW, never NEW ANSWER.",
        "Choose it like this.",
        "ANSWERED — this message asks nothing you have not already answered; output that one word "
        "and NOTHING after it.",
        "When you cannot tell APPEND from NEW, choose NEW",
        "RESTATEMENT RULE —",
        "TWO SIGNALS THAT PROVE A SPLIT, check both every time:",
        "THE MECHANICAL TEST: it did not end in a full stop, a question mark or an exclamation "
        "mark.",
        "\"Like\"",
        "\"such as\"",
        "\"so\"",
        "\"and\"",
        "\"Like…\"",
        "\"So…\"",
        "\"And…\"",
        "\"Or…\"",
        "\"What about…\"",
        "\"How about…\"",
        "AND WHEN THE MESSAGE YOU JUST ANSWERED WAS CUT OFF, YOUR ANSWER TO IT WAS A GUESS",
        "(b) The honest answer",
        "WHEN YOU EXTEND, YOUR WORDS ARE SPOKEN STRAIGHT ONTO THE END OF THE ANSWER BEFORE THEM",
        "Never re-tell a story",
        "ASKING AGAIN FOR MORE IS NOT A RESTATEMENT — IT IS A NEW QUESTION.",
        "\"do you have any other questions?\"",
        "\"anything else you'd like to add?\"",
        "\"any more examples?\"",
        "\"what else?\"",
        "Also reply ANSWERED",
        "\"let's forget about the frontend for now\"",
        "BUT acknowledgements",
        "\"got it\"",
        "\"that's great\"",
        "\"thanks for sharing\"",
        "\"let's shift gears\"",
        "\"moving on\"",
        "\"take your time\"",
        "\"no rush\"",
        "A RECAP OF YOUR OWN EARLIER ANSWERS IS A SPRINGBOARD, NOT A RESTATEMENT",
        "Treat an explicit hand-off",
        "\"let me ask you this\"",
        "\"I want to shift gears\"",
        "\"one more thing\"",
        "\"before we wrap up\"",
        "In short: NEW topic → NEW and answer fully; same question continued, completed or "
        "restated → ANSWERED, or APPEND with only the genuinely new part, never a re-tell."},
       " The routing word is always the first thing you write and is never part of the answer."},
      {"reply-mode override",
       kReplyModeOverride,
       1112,
       "\n\nOVERRIDE — THIS TURN CANNOT BE A RESTATEMENT, AND FOR THIS REPLY THE WORD ANSWERED IS "
       "NOT AVAILABLE.",
       {"So choose APPEND only when this is literally the rest of a sentence that was cut off "
        "mid-air, and NEW in every other case, then answer it in full."}},
      {"role-fit rule", kRoleFitRule, 2516, "\n\nROLE-FIT RULE —", {}},
      {"typed-chat rule",
       kTypedChatRule,
       3268,
       "\n\nTYPED-CHAT MODE —",
       {"IF THE TEXT CONTAINS MORE THAN ONE QUESTION", "WORK BEFORE VERDICT", "\"Answer: \"",
        "CHECK THE FINAL ARITHMETIC", "\"none of these\"", "O(n log n)", "1 ≤ i ≤ n"}},
      {"competitive-programming prompt",
       kBareSystemPrompt,
       511,
       "You are an expert competitive programmer.",
       {"Follow the user's instructions exactly."},
       " Correctness first; the code block is mandatory; no preamble."},
  };
  return cases;
}

// Per row: prefix, suffix, size within tolerance, then the fragments in order. ASSERT_NE leaves
// the whole test at the first missing fragment, so later rows go unchecked, while the EXPECT
// checks let a row report every other mismatch.
TEST(PromptTexts, OpeningsQuotedSentencesAndSizes) {
  for (const auto& c : text_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.text.starts_with(c.opening));
    EXPECT_TRUE(c.text.ends_with(c.ending));
    // Tolerance scales with the nominal size: the 341-byte technical style may differ by about 17
    // bytes, the answer prompt by about 660.
    EXPECT_NEAR(static_cast<double>(c.text.size()), static_cast<double>(c.bytes), c.bytes * 0.05);
    // Starting after the opening means a fragment that occurs only inside the opening does not
    // count as found.
    std::size_t from = c.opening.size();
    for (std::string_view q : c.quoted) {
      const std::size_t at = c.text.find(q, from);
      ASSERT_NE(at, std::string_view::npos) << "missing or out of order: " << q;
      // Moving past the whole match means the next fragment must begin after this one ends, so
      // repeated words such as the quoted "and" need their own later occurrence.
      from = at + q.size();
    }
  }
}

// Whitespace layout, checked separately from the table so every block of each kind is covered by
// one rule.
TEST(PromptTexts, SeparatorsAndLineBreaks) {
  EXPECT_EQ(kAnswerSystemPrompt.find('\n'), std::string_view::npos);
  EXPECT_EQ(kBareSystemPrompt.find('\n'), std::string_view::npos);
  // Searching from index 2 skips the two leading newlines, so each rule block is a single
  // paragraph after its separator.
  for (auto rule : {kReplyModeRules, kReplyModeOverride, kRoleFitRule, kTypedChatRule}) {
    EXPECT_TRUE(rule.starts_with("\n\n"));
    // The first 20 characters identify which block failed.
    EXPECT_EQ(rule.find('\n', 2), std::string_view::npos) << rule.substr(0, 20);
  }
  for (auto paragraph :
       {kStyleBehavioral, kStyleTechnical, kStyleSystemDesign, kDrawRule, kDrawStepsRule}) {
    // Exactly one leading space: a paragraph with none fails the first clause, one with two fails
    // the second.
    EXPECT_TRUE(paragraph.starts_with(' ') && !paragraph.starts_with("  "));
    EXPECT_EQ(paragraph.find('\n'), std::string_view::npos) << paragraph.substr(0, 20);
  }
}

}  // namespace
}  // namespace tolm::assist

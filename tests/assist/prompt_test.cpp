/*
 * Tests the prompt-building helpers of the assist module. They check that drawing_rule picks a
 * drawing rule from whole ASCII words and the interview mode, and that questions_match compares
 * questions after normalize_question_text. select_history merges the caller's conversation with
 * recent exchanges, and build_system_prompt orders the system text and history messages. A fixture
 * then runs prepare_prompt against a shared AnswerState holding context documents, a digest and
 * recent exchanges. Those inputs go to attempt_messages, which picks a context and memory block
 * per provider.
 */
#include "assist/prompt.h"

#include <gtest/gtest.h>

#include <string>

#include "assist/context_blocks.h"
#include "assist/prompt_texts.h"

namespace tolm::assist {
namespace {

using assist::Exchange;

// A drawing word such as "draw", "sketch", "whiteboard" or "diagram" only counts as a whole ASCII
// word, so "redraw" gives nothing while "Draw-io" and "drawé" do. In SystemDesign mode a question
// with none of these words still gets a rule. Step words like "step by step", "stages", "phases",
// "roadmap" or "from scratch" switch to the steps rule, but only alongside drawing, so "Explain
// the steps" gives nothing.
TEST(DrawingTest, WholeAsciiWordsOnly) {
  // Each case names which rule text it expects rather than holding the text itself.
  enum Rule { None, Draw, Steps };
  struct Case {
    std::string question;
    std::optional<InterviewMode> mode;
    Rule rule;
  };
  const auto sd = InterviewMode::SystemDesign;
  const Case cases[] = {
      {"Can you draw the architecture?", InterviewMode::Behavioral, Draw},
      {"Walk me through the architecture", InterviewMode::Technical, None},
      {"Walk me through the architecture", std::nullopt, None},
      {"Walk me through the architecture", sd, Draw},
      {"Sketch the design step by step", std::nullopt, Steps},
      {"Whiteboard the flow in stages", std::nullopt, Steps},
      {"Explain the steps", std::nullopt, None},
      {"Draw-io diagram?", std::nullopt, Draw},
      {"draw-io", std::nullopt, Draw},
      {"redraw the flow", std::nullopt, None},
      {"redrawing", std::nullopt, None},
      {"DRAW THE ERD", std::nullopt, Draw},
      {"drawé", std::nullopt, Draw},  // a non-ASCII letter ends the word
      {"Diagram it from scratch", std::nullopt, Steps},
      {"Draw the roadmap", std::nullopt, Steps},
      {"Draw it; steps later", std::nullopt, Steps},
      {"Design the topology", InterviewMode::Technical, None},
      {"Design the topology in phases", sd, Steps},
      {"Draw the stepsize", std::nullopt, Draw},  // not the word "steps"
  };
  for (const auto& c : cases) {
    // None maps to an empty view, meaning no rule text is appended at all.
    const std::string_view expected = c.rule == Draw    ? kDrawRule
                                      : c.rule == Steps ? kDrawStepsRule
                                                        : "";
    EXPECT_EQ(drawing_rule(c.question, c.mode), expected) << c.question;
  }
}

// Empty or punctuation-only questions never match, not even each other. Case folding does not
// expand "ß" to "ss". Spaces and punctuation are dropped, so "Top 10 tips" equals "top10tips!".
TEST(QuestionsMatch, NormalFormsOfLettersAndDigits) {
  struct Case {
    std::string a, b;
    bool match;
  };
  const Case cases[] = {
      {"", "", false},
      {"?!", "...", false},
      {"Straße?", "STRASSE", false},
      {"Why Kafka?", "why kafka", true},
      {"What is X?", "what is x", true},
      {"Top 10 tips", "top10tips!", true},
      {"ΟΔΟΣ", "οδοσ", true},  // lower-cased one character at a time: no final sigma
      {"Ünïcode", "ünïcode", true},
      {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(questions_match(c.a, c.b), c.match) << c.a << " | " << c.b;
  // Only letters and digits survive, lower-cased, and "ß" is kept as is.
  EXPECT_EQ(normalize_question_text("Straße? 2x"), "straße2x");
}

// Builds arguments with only the question set, leaving every flag at its default.
AssistArgs request(std::string question) {
  AssistArgs a;
  a.question = std::move(question);
  return a;
}

// Given conversation pairs come first and are kept untrimmed. Recent exchanges are then dropped if
// their question matches a given pair or the current question. The result keeps only the last
// four. Without a conversation, recent is used as-is except for a trailing exchange whose question
// equals the current one byte for byte.
TEST(History, ConversationCompletedFromRecent) {
  struct Case {
    const char* name;
    std::vector<ConvPair> conversation;
    std::vector<Exchange> recent;
    std::vector<Exchange> history;
  };
  const std::string question = "Tell me about Kafka?";
  const Case cases[] = {
      {"a recent exchange asking a given pair's question is left out",
       {{"What is X?", "Its answer."}},
       {{"what is x", "old"}, {"Other?", "o"}},
       {{"What is X?", "Its answer."}, {"Other?", "o"}}},
      {"a recent exchange asking the current question is left out",
       {{"A?", "a"}},
       {{"tell me about KAFKA", "k"}},
       {{"A?", "a"}}},
      {"given pairs blank after trimming are dropped, kept ones stay untrimmed",
       {{" ", "x"}, {"Q", "\t"}, {" Q2 ", " A2 "}},
       {},
       {{" Q2 ", " A2 "}}},
      {"a recent question of punctuation only matches nothing",
       {{"A?", "a"}},
       {{"?", "p"}},
       {{"A?", "a"}, {"?", "p"}}},
      {"the last four of the list",
       {{"1", "a"}, {"2", "b"}, {"3", "c"}},
       {{"4", "d"}, {"5", "e"}},
       {{"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}}},
      {"no conversation: recent as it is",
       {},
       {{"tell me about kafka?", "k"}, {"Other?", "o"}},
       {{"tell me about kafka?", "k"}, {"Other?", "o"}}},
      {"no conversation: a last pair with exactly this question is dropped",
       {},
       {{"Other?", "o"}, {question, "k"}},
       {{"Other?", "o"}}},
      {"no conversation: differing only in case it stays",
       {},
       {{"tell me about kafka?", "k"}},
       {{"tell me about kafka?", "k"}}},
  };
  // Each case starts from fresh arguments, so only the conversation differs between runs.
  for (const auto& c : cases) {
    AssistArgs args = request(question);
    args.conversation = c.conversation;
    EXPECT_EQ(select_history(args, c.recent), c.history) << c.name;
  }
  // In bare mode no history is selected even when both sources have pairs.
  AssistArgs bare = request(question);
  bare.bare = true;
  bare.conversation = {{"A?", "a"}};
  EXPECT_TRUE(select_history(bare, std::vector<Exchange>{{"B?", "b"}}).empty());
}

// The system message joins the answer prompt, context, memory, style paragraph and drawing rule in
// that order. It is followed by user/assistant pairs and finally the question, which is left
// untrimmed.
TEST(SystemPrompt, PiecesInOrderAndHistoryMessages) {
  std::string long_answer;
  for (int i = 0; i < 2500; ++i) long_answer += "\xC3\xA9";  // 2,500 characters, 5,000 bytes
  const std::vector<Exchange> history = {{"Q1 whole", long_answer}, {"Q2", "A2"}};
  auto messages = build_system_prompt("  Can you draw it?  ", InterviewMode::Behavioral, history,
                                      "\n\nCTX", "\n\nMEM");
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, std::string(kAnswerSystemPrompt) + "\n\nCTX\n\nMEM" +
                                     std::string(kStyleBehavioral) + std::string(kDrawRule));
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content, "Q1 whole");
  EXPECT_EQ(messages[2].role, "assistant");
  // Only the first 2,000 bytes of an answer are kept; here that is 1,000 whole two-byte
  // characters.
  EXPECT_EQ(messages[2].content, long_answer.substr(0, 2000));
  EXPECT_EQ(messages[3].content, "Q2");
  EXPECT_EQ(messages[4].content, "A2");
  EXPECT_EQ(messages[5].role, "user");
  EXPECT_EQ(messages[5].content, "  Can you draw it?  ");

  // With no mode, history or blocks, the system message is the bare answer prompt, and only the
  // question follows.
  auto plain = build_system_prompt("ok", std::nullopt, {}, "", "");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].content, kAnswerSystemPrompt);
  EXPECT_EQ(style_paragraph(InterviewMode::Technical), kStyleTechnical);
  EXPECT_EQ(style_paragraph(InterviewMode::SystemDesign), kStyleSystemDesign);
}

// Each test starts with a jd document (enough for the role-fit rule), a digest that shows up
// wrapped as notes, and one recent exchange.
class PromptPreparation : public ::testing::Test {
 protected:
  PromptPreparation() {
    state_.context.set({{"jd", "Own the data platform."}, {"metrics", "Cut cost 30%."}});
    **state_.digest.lock() = "STORIES USED: billing";
    **state_.recent.lock() = {{"Earlier?", "Yes."}};
  }
  // On failure it returns empty inputs after the expectation fails, so the later checks report
  // mismatches instead of dereferencing nothing.
  PromptInputs prepare(const AssistArgs& args) {
    auto in = prepare_prompt(args, state_);
    EXPECT_TRUE(in);
    return in ? *in : PromptInputs{};
  }
  AnswerState state_;
};

// Reply rules need history and none of manual, speculative or silent; delivered adds the override
// after them. Silent also drops role fit, and chat appends the typed-chat rule last. Both memory
// blocks get the same rules, and reply_rules_sent records whether reply rules went in.
TEST_F(PromptPreparation, RulesFollowTheFlags) {
  const std::string notes =
      std::string(kNotesHeader) + "STORIES USED: billing" + std::string(kNotesFooter);
  const std::string reply(kReplyModeRules), over(kReplyModeOverride), fit(kRoleFitRule),
      chat(kTypedChatRule);
  struct Case {
    const char* name;
    void (*set)(AssistArgs&);
    bool clear_recent;
    std::string rules;  // after the notes, in both memory blocks
    bool reply_rules_sent;
  };
  const Case cases[] = {
      {"plain answer with history", [](AssistArgs&) {}, false, reply + fit, true},
      {"delivered", [](AssistArgs& a) { a.delivered = true; }, false, reply + over + fit, true},
      {"delivered without history", [](AssistArgs& a) { a.delivered = true; }, true, fit, false},
      {"manual", [](AssistArgs& a) { a.manual = true; }, false, fit, false},
      {"speculative", [](AssistArgs& a) { a.speculative = true; }, false, fit, false},
      {"silent", [](AssistArgs& a) { a.silent = true; }, false, "", false},
      {"silent chat", [](AssistArgs& a) { a.silent = a.chat = true; }, false, chat, false},
      {"chat", [](AssistArgs& a) { a.chat = true; }, false, reply + fit + chat, true},
  };
  for (const auto& c : cases) {
    **state_.recent.lock() =
        c.clear_recent ? std::vector<Exchange>{} : std::vector<Exchange>{{"Earlier?", "Yes."}};
    AssistArgs args = request("Now?");
    c.set(args);
    const PromptInputs in = prepare(args);
    EXPECT_EQ(in.local_memory, notes + c.rules) << c.name;
    EXPECT_EQ(in.cloud_memory, notes + c.rules) << c.name;
    EXPECT_EQ(in.reply_rules_sent, c.reply_rules_sent) << c.name;
  }
}

// Empty jd or prep documents do not count, and a resume alone does not earn the role-fit rule.
TEST_F(PromptPreparation, RoleFitNeedsAJobDescriptionOrPrepPack) {
  for (const auto& [documents, fits] : std::vector<std::pair<ContextDocuments, bool>>{
           {{{"jd", ""}, {"prep", ""}, {"resume", "r"}}, false},
           {{{"prep", "p"}}, true},
           {{{"jd", "j"}}, true}}) {
    state_.context.set(documents);
    const PromptInputs in = prepare(request("Why us?"));
    // ends_with works because, with no flags set, role fit is the last rule appended.
    EXPECT_EQ(in.local_memory.ends_with(kRoleFitRule), fits);
  }
}

// The context blocks are built with budgets of 120,000, 9,000 and 6,000 for cloud, fast cloud and
// local. The solve context is cut to 6,000 characters after its header and goes only into cloud
// memory. Manual and the lack of a jd keep both rule sets out.
TEST_F(PromptPreparation, BlocksPerBackend) {
  state_.context.set({{"metrics", std::string(7000, 'm')}, {"resume", std::string(20000, 'r')}});
  AssistArgs args = request("Now?");
  args.persona = "Persona";
  args.manual = true;
  args.solve_context = std::string(6500, 's');
  const PromptInputs in = prepare(args);
  EXPECT_EQ(in.cloud_context, build_context_block(state_, "Persona", 120000));
  EXPECT_EQ(in.fast_cloud_context, build_context_block(state_, "Persona", 9000));
  EXPECT_EQ(in.local_context, build_context_block(state_, "Persona", 6000));
  // The 7,000 and 20,000 character documents exceed both small budgets, so the two blocks must
  // differ.
  EXPECT_NE(in.local_context, in.fast_cloud_context);
  const std::string notes =
      std::string(kNotesHeader) + "STORIES USED: billing" + std::string(kNotesFooter);
  EXPECT_EQ(in.cloud_memory, notes + std::string(kExerciseHeader) + std::string(6000, 's'));
  EXPECT_EQ(in.local_memory, notes);
  EXPECT_EQ(in.history, (std::vector<Exchange>{{"Earlier?", "Yes."}}));

  struct Case {
    std::string_view provider;
    bool local;
    const std::string& context;
    const std::string& memory;
  };
  // The lowercase "groq" and "cerebras" get the fast cloud block, while "Groq" spelt with a
  // capital is expected to get the full one like "openai".
  const Case cases[] = {
      {"local", true, in.local_context, in.local_memory},
      {"ollama", true, in.local_context, in.local_memory},
      {"groq", false, in.fast_cloud_context, in.cloud_memory},
      {"cerebras", false, in.fast_cloud_context, in.cloud_memory},
      {"Groq", false, in.cloud_context, in.cloud_memory},
      {"openai", false, in.cloud_context, in.cloud_memory},
  };
  for (const auto& c : cases) {
    auto row = llm::find_provider(c.provider);
    // An unknown provider falls back to default traits rather than failing.
    auto messages = attempt_messages(args, in, row ? row->traits : llm::ProviderTraits{}, c.local);
    // The four messages are the system message, the one recent exchange as a user/assistant pair,
    // and the question.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].content, std::string(kAnswerSystemPrompt) + c.context + c.memory)
        << c.provider;
    EXPECT_EQ(messages[3].content, "Now?");
  }
}

// Bare mode strips history and context blocks, and cloud memory keeps only the typed-chat rule.
// Every backend, local or not, gets just the bare system prompt and the question.
TEST_F(PromptPreparation, BareSendsOnlyTheProblemPrompt) {
  AssistArgs args = request("Solve: sum two numbers");
  args.bare = true;
  args.chat = true;
  args.persona = "Persona";
  args.conversation = {{"A?", "a"}};
  const PromptInputs in = prepare(args);
  EXPECT_TRUE(in.history.empty());
  EXPECT_TRUE(in.cloud_context.empty() && in.fast_cloud_context.empty() &&
              in.local_context.empty());
  EXPECT_EQ(in.cloud_memory, kTypedChatRule);
  EXPECT_FALSE(in.reply_rules_sent);
  for (bool local : {false, true}) {
    auto messages = attempt_messages(args, in, llm::find_provider("openai")->traits, local);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "system");
    EXPECT_EQ(messages[0].content, kBareSystemPrompt);
    EXPECT_EQ(messages[1].role, "user");
    EXPECT_EQ(messages[1].content, "Solve: sum two numbers");
  }
}

// The test holds the recent lock itself and requests stop beforehand. The test therefore relies on
// prepare_prompt giving up through the stop token instead of blocking on that lock.
TEST_F(PromptPreparation, StopWhileWaitingForALockGivesNothing) {
  auto held = state_.recent.lock();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(prepare_prompt(request("q"), state_, stop.get_token()));
}

}  // namespace
}  // namespace tolm::assist

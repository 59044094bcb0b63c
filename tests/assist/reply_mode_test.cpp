/*
 * Tests the streaming reader that strips a leading routing word such as NEW, APPEND or ANSWERED
 * from a model reply. A helper feeds pieces through ReplyReader and collects the decided mode, the
 * forwarded text and whether any token came out before a mode was known. Every header case is
 * replayed whole and then cut in two at each UTF-8 character boundary, so the outcome must not
 * depend on where the stream splits. Further tests call parse_reply_mode_header directly to see
 * when it must wait, and check that pieces after the header pass through untouched.
 */
#include "assist/reply_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm::assist {
namespace {

using M = ReplyMode;

// Everything one read exposes, accumulated across all push outputs and the final finish output.
struct Shown {
  std::optional<ReplyMode> mode;
  std::string answer;  // every token sent, joined
  // Set when a token arrives while no mode is known, neither earlier nor in the same output; the
  // split test requires it to stay false.
  bool token_before_mode = false;
};

// Both flags go straight to the ReplyReader constructor; finish() runs after the last piece so a
// reply that ends while still ambiguous, such as a bare NEW, still gets a decision.
Shown read(const std::vector<std::string_view>& pieces, bool rules, bool answered_allowed) {
  ReplyReader reader(rules, answered_allowed);
  Shown shown;
  auto take = [&](const ReplyReader::Output& out) {
    if (out.token && !shown.mode && !out.decided) shown.token_before_mode = true;
    if (out.decided) shown.mode = out.decided;
    if (out.token) shown.answer += *out.token;
  };
  for (auto piece : pieces) take(reader.push(piece));
  take(reader.finish());
  // The reader's own accumulated answer must equal the concatenation of the tokens it reported.
  EXPECT_EQ(reader.answer(), shown.answer);
  return shown;
}

// Char boundaries of a UTF-8 text (the client never splits inside a character).
std::vector<std::size_t> boundaries(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  return out;
}

// Each row holds the text, the two reader flags, the expected mode and the text that should remain
// after the header.
TEST(ReplyModeTest, HeaderTableAtEverySplitPoint) {
  struct Case {
    std::string text;
    bool rules;
    bool answered_allowed;
    ReplyMode mode;
    std::string answer;
  };
  const Case cases[] = {
      {"NEW\n\nHello world", true, true, M::New, "Hello world"},
      {"**APPEND:** more text", true, true, M::Append, "more text"},
      {"Append: the rest", true, true, M::Append, "the rest"},
      {"APPEND \u2014 and another thing", true, true, M::Append, "and another thing"},
      {"NEW ANSWER: Paris.", true, true, M::New, "Paris."},
      {"New answer: Paris.", true, true, M::New, "Paris."},
      {"NEW\n\nNEW ANSWER:\nHello", true, true, M::New, "Hello"},
      {"[NEW] Hello", true, true, M::New, "Hello"},
      {"- New: the plan", true, true, M::New, "the plan"},
      {"Answer\nThe capital is Paris.", true, true, M::New, "The capital is Paris."},
      {"NEW", true, true, M::New, ""},
      {"ANSWERED", true, true, M::Answered, ""},
      {"ANSWERED\nAs I said, Paris.", true, true, M::Answered, ""},
      // A rephrase may not be swallowed: the word goes, the rest is shown.
      {"ANSWERED\nAs I said, Paris.", true, false, M::New, "As I said, Paris."},
      // Ordinary answers keep their first word.
      {"New York is large.", true, true, M::New, "New York is large."},
      {"New features arrived.", true, true, M::New, "New features arrived."},
      {"Append the file to the list.", true, true, M::New, "Append the file to the list."},
      {"Newton's laws", true, true, M::New, "Newton's laws"},
      {"Hello there", true, true, M::New, "Hello there"},
      {"NEW \u00e9lan vital", true, true, M::New, "NEW \u00e9lan vital"},
      {"1. First step", true, true, M::New, "1. First step"},
      // Without the reply-mode rules nothing is read as a header.
      {"NEW\n\nHello", false, false, M::New, "NEW\n\nHello"},
      {"ANSWERED", false, false, M::New, "ANSWERED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Shown whole = read({c.text}, c.rules, c.answered_allowed);
    EXPECT_EQ(whole.mode, c.mode);
    EXPECT_EQ(whole.answer, c.answer);
    // k runs from 0 through the full size, so the splits with an empty first piece and with an
    // empty second piece are covered.
    for (std::size_t k : boundaries(c.text)) {
      SCOPED_TRACE(k);
      const std::string_view t = c.text;
      const Shown split = read({t.substr(0, k), t.substr(k)}, c.rules, c.answered_allowed);
      EXPECT_EQ(split.mode, c.mode);
      EXPECT_EQ(split.answer, c.answer);
      // No token may be forwarded before the mode is known, whatever the split point.
      EXPECT_FALSE(split.token_before_mode);
    }
  }
}

// Each expectation is either empty, meaning undecided, or a mode with the byte offset where the
// shown text begins; in "APPEND: x" that offset is 8, the index of x, and 0 when nothing is
// stripped.
TEST(ReplyModeTest, WaitsWhileTheWordCanStillChange) {
  struct Case {
    std::string_view text;
    // With final false, "NEW" still waits because more text could follow; with final true it is
    // decided at offset 3, the end of the text.
    bool final;
    HeaderParse expected;
  };
  const Case cases[] = {
      {"NEW", false, {}},
      {"NEW", true, {M::New, 3}},
      {"Ap", false, {}},
      {"**", false, {}},
      {"NEW\n\n", false, {}},
      {"NEW ANS", false, {}},
      {"New York", false, {M::New, 0}},
      {"APPEND: x", false, {M::Append, 8}},
      {"Sure, here", false, {M::New, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_reply_mode_header(c.text, c.final), c.expected);
  }
}

// Once the mode is decided, each push forwards its piece as-is, including an empty piece and
// leading spaces.
TEST(ReplyModeTest, PiecesAfterTheHeaderPassUnchanged) {
  ReplyReader reader(true, true);
  // "APP" could still become APPEND or an ordinary word, so nothing is decided or sent yet.
  auto first = reader.push("APP");
  EXPECT_FALSE(first.decided);
  EXPECT_FALSE(first.token);
  // The header and its ": " separator are dropped; only the text after them becomes the first
  // token.
  auto second = reader.push("END: more");
  EXPECT_EQ(second.decided, M::Append);
  EXPECT_EQ(second.token, "more");
  auto keep_alive = reader.push("");
  EXPECT_EQ(keep_alive.token, "");  // an empty piece is still forwarded
  EXPECT_EQ(reader.push(" and more").token, " and more");
  EXPECT_EQ(reader.answer(), "more and more");
}

}  // namespace
}  // namespace tolm::assist

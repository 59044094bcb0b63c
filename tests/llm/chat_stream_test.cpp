/*
 * Tests for ChatStreamParser, which reads a streamed chat body of "data:" lines holding JSON
 * chunks and yields rendered text items, diagnostics and an end. A parser is built with a
 * diagnostic callback, optional limits and a key to hide. Bytes are fed with push(), and next() is
 * called until it stops returning Item steps. After the last push, end_of_body(), body_error() or
 * body_broke() closes the body, and next() is drained to End. The case table runs each body whole,
 * split at every byte and byte by byte. Further tests cover breaks, line and reasoning limits, cut
 * characters and error objects.
 */
#include "llm/chat_stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace tolm::llm {
namespace {

// The length of a literal, for texts sized from the wrapping around them.
constexpr std::size_t operator""_len(const char*, std::size_t n) {
  // n is the literal's length without its terminating null, so a raw literal's _len equals the
  // size of the same text as a std::string.
  return n;
}

// Items rendered as text: a piece as is, an error as "error: " + its display.
using Items = std::vector<std::string>;

// A ChatItem that tests true holds a text piece read with *item; otherwise its error is rendered,
// so whole runs compare as plain string lists.
std::string render(const ChatItem& item) {
  return item ? *item : "error: " + item.error().display();
}

// Everything one parse produced: rendered items in order, and every diagnostic the callback
// received.
struct Run {
  Items items;
  std::vector<std::string> diagnostics;
};

// Pushes the body in the given pieces, drains after each, then ends it (or fails it).
Run run_pieces(const std::vector<std::string>& pieces, std::optional<std::string> failure = {},
               ChatStreamParser::Limits limits = {}) {
  Run run;
  // The callback is the only way diagnostics leave the parser; the lambda captures run by
  // reference, so the parser must not outlive it.
  ChatStreamParser parser([&](std::string_view d) { run.diagnostics.emplace_back(d); }, limits);
  // Pulls steps until a non-Item one: true means End, false means the parser needs more input. The
  // guard caps steps so a parser that never settles fails the test instead of hanging it; it then
  // returns true to stop feeding.
  auto drain = [&] {
    for (int guard = 0; guard < 100000; ++guard) {
      auto step = parser.next();
      if (step.kind == ChatStreamParser::Step::Kind::Item) {
        run.items.push_back(render(*step.item));
        continue;
      }
      return step.kind == ChatStreamParser::Step::Kind::End;
    }
    ADD_FAILURE() << "parser did not settle";
    return true;
  };
  for (const auto& p : pieces) {
    parser.push(p);
    // Once End arrives the remaining pieces are never pushed, which is how cases show that bytes
    // after "[DONE]" change nothing.
    if (drain()) return run;
  }
  // A failure string closes the body through body_error with those words; without one the body
  // ends normally. Either way the next drain must reach End.
  if (failure) {
    parser.body_error(*failure);
  } else {
    parser.end_of_body();
  }
  EXPECT_TRUE(drain()) << "no end after the body ended";
  // An ended stream stays ended.
  EXPECT_EQ(parser.next().kind, ChatStreamParser::Step::Kind::End);
  return run;
}

Run run_body(const std::string& body) {
  return run_pieces({body});
}

// The text is pasted into the JSON unescaped, so callers write JSON escapes themselves, e.g. "\\n"
// for a line feed in the decoded piece.
std::string content(const std::string& text) {
  return R"({"choices":[{"delta":{"content":")" + text + R"("},"finish_reason":null}]})";
}
// The key is a parameter so the "reasoning" spelling can be tested against the default
// "reasoning_content".
std::string reasoning(const std::string& text, const std::string& key = "reasoning_content") {
  return R"({"choices":[{"delta":{")" + key + R"(":")" + text + R"("}}]})";
}
// Each payload becomes one data line plus a blank line; passing "\r\n" builds the same event with
// CRLF endings.
std::string data(const std::string& payload, const std::string& eol = "\n") {
  return "data: " + payload + eol + eol;
}

// The item expected when only reasoning arrived before the body's end marker: the marker, a blank
// line, then all reasoning text joined.
std::string no_answer(const std::string& joined) {
  return std::string(kNoAnswerMarker) + "\n\n" + joined;
}
// The same shape as no_answer, but for reasoning cut off by a "length" finish reason.
std::string budget(const std::string& joined) {
  return std::string(kBudgetMarker) + "\n\n" + joined;
}
// A body that ends before its end marker and before any answer text.
const std::string kEndedBeforeAnswer =
    "error: provider error: " + std::string(kBrokeOffBeforeAnswer);

// diagnostics is the expected count; the edge-case test also checks that each one equals
// kLengthDiagnostic.
struct Case {
  const char* name;
  std::string body;
  Items items;
  std::size_t diagnostics = 0;
};

std::vector<Case> cases() {
  std::vector<Case> v;
  v.push_back({"lf", data(content("Hel")) + data(content("lo")) + data("[DONE]"), {"Hel", "lo"}});
  v.push_back({"crlf",
               data(content("Hel"), "\r\n") + data(content("lo"), "\r\n") + data("[DONE]", "\r\n"),
               {"Hel", "lo"}});
  v.push_back({"no done", data(content("Hel")) + data(content("lo")), {"Hel", "lo"}});
  // The final line has no line feed, so it is dropped when the body ends and only "Hel" comes out.
  v.push_back({"unended last line", data(content("Hel")) + "data: " + content("lo"), {"Hel"}});
  // "[DONE]" ends the stream with no space after "data:" and no blank line following it, so "b" is
  // never read.
  v.push_back(
      {"done without blank", data(content("a")) + "data:[DONE]\n" + data(content("b")), {"a"}});
  v.push_back(
      {"done with blanks", data(content("a")) + "data:  [DONE]  \n" + data(content("b")), {"a"}});
  // The marker is matched case-sensitively: "[Done]" is an unreadable line that is skipped, and
  // the stream goes on to "b".
  v.push_back({"capital done ignored", "data: [Done]\n" + data(content("b")), {"b"}});
  // Chunks lacking a usable first-choice delta, or not JSON at all, yield no item and no error.
  v.push_back({"skipped chunks",
               data(R"({"choices":[]})") + data(R"({"id":"x"})") +
                   data(R"({"choices":[{"index":0}]})") + data("not json") +
                   data(R"({"choices":null})") + data(R"({"choices":[{"delta":null}]})") +
                   data(content("ok")),
               {"ok"}});
  v.push_back({"first choice only",
               data(R"({"choices":[{"delta":{"content":"A"}},{"delta":{"content":"B"}}]})"),
               {"A"}});
  // One malformed choice makes the whole line unreadable, even though the first choice alone would
  // have given "A".
  v.push_back(
      {"bad later choice makes the line unreadable",
       data(R"({"choices":[{"delta":{"content":"A"}},{"nodelta":1}]})") + data(content("B")),
       {"B"}});
  // An empty content piece still yields an item "", but the answer counts as not started, so the
  // reasoning still falls back under the no-answer marker.
  v.push_back({"empty content does not start the answer",
               data(content("")) + data(reasoning("r")) + data("[DONE]"),
               {"", no_answer("r")}});
  v.push_back(
      {"pieces kept as sent", data(content(" Hel ")) + data(content("\\n")), {" Hel ", "\n"}});
  // Comment, event, id and retry lines and a capitalised "Data:" are ignored, while blanks before
  // "data:" and after the payload are allowed.
  v.push_back({"other fields ignored",
               ": comment\nevent: message\nid: 4\nretry: 10\nData: " + content("x") + "\n\n" +
                   "  data:" + content("y") + "  \n",
               {"y"}});
  // A lone carriage return ends no line, so the whole body is one unended line that is dropped,
  // leaving no answer at all.
  v.push_back({"cr alone ends no line",
               "data: " + content("a") + "\r\rdata: " + content("b") + "\r\r",
               {kEndedBeforeAnswer}});
  v.push_back({"escapes decoded",
               data(content("\\u2014 \\ud83d\\ude00 \\\"q\\\"")),
               {"\u2014 \U0001F600 \"q\""}});
  v.push_back({"lone surrogate reads as replacement", data(content("a\\ud800b")), {"a\uFFFDb"}});
  // A character cut between two chunks waits for its rest; one never completed ends as U+FFFD.
  v.push_back({"surrogate pair in two chunks",
               data(content("\\ud83d")) + data(content("\\ude00 ok")),
               {"\U0001F600 ok"}});
  v.push_back({"utf-8 bytes in two chunks",
               data(content("a\xF0\x9F")) + data(content("\x98\x80!")) + data("[DONE]"),
               {"a", "\U0001F600!"}});
  // A pending high surrogate followed by other text becomes U+FFFD, joined to the next piece in a
  // single item.
  v.push_back({"high surrogate then other text",
               data(content("\\ud83d")) + data(content("x")),
               {"\uFFFDx"}});
  // The lone low surrogate becomes U+FFFD at once; the high surrogate then waits, and is flushed
  // as its own U+FFFD when the body ends.
  v.push_back({"low surrogate first",
               data(content("\\ude00")) + data(content("\\ud83d")),
               {"\uFFFD", "\uFFFD"}});
  // "[DONE]" flushes the two bytes still waiting for their rest as a separate U+FFFD item.
  v.push_back(
      {"cut character at the end", data(content("a\xE4\xB8")) + data("[DONE]"), {"a", "\uFFFD"}});
  v.push_back({"cut character when the body ends", data(content("\\ud83d")), {"\uFFFD"}});
  v.push_back({"surrogate pair in reasoning chunks",
               data(reasoning("\\ud83d")) + data(reasoning("\\ude00")) + data("[DONE]"),
               {"", no_answer("\U0001F600")}});
  v.push_back({"invalid utf-8 replaced",
               data(content("a\xff"
                            "b")),
               {"a\uFFFDb"}});
  // A key the parser reads may not repeat; such a line is refused whole, while repeats of keys it
  // ignores (next case) pass.
  v.push_back(
      {"duplicate listed key refused",
       data(R"({"choices":[{"delta":{"content":"a","content":"b"}}]})") + data(content("c")),
       {"c"}});
  v.push_back({"duplicate choices refused",
               data(R"({"choices":[],"choices":[{"delta":{"content":"a"}}]})") + data(content("c")),
               {"c"}});
  v.push_back(
      {"duplicate unlisted key allowed",
       data(R"({"id":1,"id":2,"choices":[{"delta":{"content":"a","x":[1,{"y":null}],"x":true}}]})"),
       {"a"}});
  // A number for content, an object for choices and a number for finish_reason each make their
  // line unreadable.
  v.push_back({"wrong types refused",
               data(R"({"choices":[{"delta":{"content":5}}]})") + data(R"({"choices":{"0":1}})") +
                   data(R"({"choices":[{"delta":{},"finish_reason":7}]})") + data(content("c")),
               {"c"}});
  v.push_back({"trailing text refused", data(content("a") + " x") + data(content("b")), {"b"}});
  v.push_back({"escaped key", data(R"({"choices":[{"delta":{"con\u0074ent":"k"}}]})"), {"k"}});

  // Reasoning.
  {
    std::string body, joined;
    for (int i = 0; i < 60; ++i) {
      body += data(reasoning("r" + std::to_string(i)));
      joined += "r" + std::to_string(i);
    }
    v.push_back(
        {"reasoning then content", body + data(content("A")) + data("[DONE]"), {"", "", "", "A"}});
    v.push_back({"reasoning only", body + data("[DONE]"), {"", "", "", no_answer(joined)}});
    v.push_back({"reasoning only, body ends", body, {"", "", "", kEndedBeforeAnswer}});
    // A "length" finish after reasoning alone gives the budget marker instead of the no-answer
    // marker, plus one diagnostic.
    std::string with_length = body + data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})");
    v.push_back(
        {"reasoning out of budget", with_length + data("[DONE]"), {"", "", "", budget(joined)}, 1});
  }
  v.push_back({"blank reasoning gives no fallback",
               data(reasoning("  ")) + data(reasoning("\\n")) + data("[DONE]"),
               {""}});
  // When one delta holds both, content is taken and its reasoning dropped; once the answer has
  // started, later reasoning yields nothing.
  v.push_back({"content wins over reasoning in one chunk",
               data(R"({"choices":[{"delta":{"content":"A","reasoning_content":"r"}}]})") +
                   data(reasoning("s")) + data(content("B")),
               {"A", "B"}});
  // The "reasoning" key is preferred even when it holds an empty string, so reasoning_content is
  // not used and there is no fallback.
  v.push_back(
      {"empty reasoning taken before reasoning_content",
       data(R"({"choices":[{"delta":{"reasoning":"","reasoning_content":"x"}}]})") + data("[DONE]"),
       {""}});
  v.push_back({"null reasoning falls back to reasoning_content",
               data(R"({"choices":[{"delta":{"reasoning":null,"reasoning_content":"x"}}]})") +
                   data("[DONE]"),
               {"", no_answer("x")}});
  v.push_back(
      {"reasoning key", data(reasoning("x", "reasoning")) + data("[DONE]"), {"", no_answer("x")}});
  v.push_back({"length with content",
               data(R"({"choices":[{"delta":{"content":"A"},"finish_reason":"length"}]})"),
               {"A"},
               1});
  // Each "length" finish reports a diagnostic, and the stream keeps reading after the first; no
  // text arrives, so no items come out.
  v.push_back({"length reported twice",
               data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})") +
                   data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"),
               {},
               2});
  return v;
}

// Every case must give the same items and diagnostic count however the body is cut, so no result
// may depend on where reads fall.
TEST(ChatStreamParser, EdgeCasesWholeAndSplitAtEveryByte) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto whole = run_body(c.body);
    EXPECT_EQ(whole.items, c.items);
    EXPECT_EQ(whole.diagnostics.size(), c.diagnostics);
    for (const auto& d : whole.diagnostics) EXPECT_EQ(d, kLengthDiagnostic);

    // k runs through 0 and the full size, so an empty first or last piece is pushed too.
    for (std::size_t k = 0; k <= c.body.size(); ++k) {
      auto split = run_pieces({c.body.substr(0, k), c.body.substr(k)});
      ASSERT_EQ(split.items, c.items) << "split at byte " << k;
      ASSERT_EQ(split.diagnostics.size(), c.diagnostics) << "split at byte " << k;
    }
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(run_pieces(bytes).items, c.items) << "byte by byte";
  }
}

// Escapes every UTF-16 unit of `units` past ASCII, as a server writing \uXXXX does.
std::string escaped(const std::u16string& units) {
  std::string out;
  for (char16_t u : units)
    out += u < 0x80 ? std::string(1, char(u)) : fmt::format("\\u{:04x}", unsigned(u));
  return out;
}

// A character cut between two chunks arrives whole, wherever the cut falls: the answer's text is
// cut at every byte (raw UTF-8 in the chunks) and at every UTF-16 unit (escapes in the chunks).
TEST(ChatStreamParser, ACharacterCutBetweenChunksArrivesWhole) {
  // The same characters in two forms. The four-byte ones put cuts inside UTF-8 sequences in one
  // form and between surrogate halves in the other.
  const std::string text = "\U0001F600a \u00e9\u4e2d\U0001F600\U0001F44D\U0001F3FD.";
  const std::u16string units = u"\U0001F600a \u00e9\u4e2d\U0001F600\U0001F44D\U0001F3FD.";
  struct Form {
    const char* name;
    std::size_t size;
    std::function<std::string(std::size_t, std::size_t)> part;  // the chunk text of [from, to)
  };
  const std::vector<Form> forms = {
      {"utf-8 bytes", text.size(),
       [&](std::size_t a, std::size_t b) { return text.substr(a, b - a); }},
      {"escapes", units.size(),
       [&](std::size_t a, std::size_t b) { return escaped(units.substr(a, b - a)); }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    // Every cut point, from an empty first chunk to an empty second chunk, must still join to
    // exactly the original text.
    for (std::size_t k = 0; k <= form.size; ++k) {
      const std::string body =
          data(content(form.part(0, k))) + data(content(form.part(k, form.size))) + data("[DONE]");
      std::string joined;
      for (const auto& item : run_body(body).items) joined += item;
      ASSERT_EQ(joined, text) << "cut at " << k;
      std::string split;
      // The body is also pushed in two halves, so a cut in the network read falls on top of the
      // cut between chunks.
      for (const auto& item :
           run_pieces({body.substr(0, body.size() / 2), body.substr(body.size() / 2)}).items)
        split += item;
      ASSERT_EQ(split, text) << "cut at " << k;
    }
  }
}

// body_error drops the unfinished line and adds one error item; reasoning shown before it gives no
// no-answer fallback.
TEST(ChatStreamParser, BodyErrorEndsWithOneErrorAndNoFallback) {
  auto run = run_pieces({data(reasoning("thinking")) + data(content("A")) + "data: {\"cho"},
                        "connection reset");
  EXPECT_EQ(run.items, (Items{"", "A", "error: provider error: connection reset"}));

  auto only_reasoning = run_pieces({data(reasoning("thinking"))}, "connection reset");
  EXPECT_EQ(only_reasoning.items, (Items{"", "error: provider error: connection reset"}));
}

// A body that ends, or whose connection breaks, before "[DONE]" or a finish reason: after some
// of the answer the items end as usual and the stream says it broke off; before any answer it
// ends with an error in plain words (the transfer's own words go to the diagnostic line only).
TEST(ChatStreamParser, AnEndBeforeTheEndMarkerBreaksTheAnswerOff) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> broke;  // the connection fails after the body, with these words
    Items items;
    bool broke_off;
  };
  const std::string outstanding = "transfer closed with outstanding read data remaining";
  const Case cases[] = {
      {"done", data(content("a")) + data("[DONE]"), std::nullopt, {"a"}, false},
      {"finish reason, then the body ends",
       data(content("a")) + data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"),
       std::nullopt,
       {"a"},
       false},
      {"finish reason, then the connection breaks",
       data(content("a")) + data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"),
       outstanding,
       {"a"},
       false},
      {"the body ends after some of the answer",
       data(content("a")) + data(content("b")),
       std::nullopt,
       {"a", "b"},
       true},
      {"the connection breaks after some of the answer",
       data(content("a")) + "data: " + content("b"),
       outstanding,
       {"a"},
       true},
      {"the body ends before any answer",
       data(reasoning("r")),
       std::nullopt,
       {"", kEndedBeforeAnswer},
       false},
      {"the connection breaks before any answer",
       ": keep-alive\n",
       outstanding,
       {kEndedBeforeAnswer},
       false},
      {"an empty body", "", std::nullopt, {kEndedBeforeAnswer}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> diagnostics;
    ChatStreamParser parser([&](std::string_view d) { diagnostics.emplace_back(d); });
    // The whole body is pushed and closed before any next() call, so every item comes from the
    // buffered input.
    parser.push(c.body);
    if (c.broke)
      parser.body_broke(*c.broke);
    else
      parser.end_of_body();
    Items items;
    for (auto step = parser.next(); step.kind != ChatStreamParser::Step::Kind::End;
         step = parser.next()) {
      ASSERT_EQ(step.kind, ChatStreamParser::Step::Kind::Item);
      items.push_back(render(*step.item));
    }
    EXPECT_EQ(items, c.items);
    // broke_off() is expected to be true only when some answer text came out and neither "[DONE]"
    // nor a finish reason did.
    EXPECT_EQ(parser.broke_off(), c.broke_off);
    // Only body_broke produces a diagnostic, carrying the transfer's words after a "stream broke
    // off: " prefix.
    EXPECT_EQ(diagnostics, c.broke ? std::vector<std::string>{"stream broke off: " + outstanding}
                                   : std::vector<std::string>{});
  }
}

// Each next() call handles one line, so finished() stays false until End is returned, and the
// chunk after "[DONE]" is never read.
TEST(ChatStreamParser, ItemsComeOneLineAtATime) {
  ChatStreamParser parser([](std::string_view) {});
  parser.push(data(content("a")) + data(content("b")) + data("[DONE]") + data(content("c")));
  auto first = parser.next();
  ASSERT_EQ(first.kind, ChatStreamParser::Step::Kind::Item);
  // step.item is dereferenced once to reach the ChatItem and again to reach its text.
  EXPECT_EQ(**first.item, "a");
  EXPECT_FALSE(parser.finished());
  EXPECT_EQ(**parser.next().item, "b");
  EXPECT_EQ(parser.next().kind, ChatStreamParser::Step::Kind::End);
  EXPECT_TRUE(parser.finished());
}

// A line longer than the buffer: what its first bytes hold is handed on, and the stream ends
// there, cut short; the caller notes the cut as it notes a long answer.
TEST(ChatStreamParser, OverlongLineGivesItsTextSoFarAndEndsCutShort) {
  constexpr std::size_t kLimit = 128;
  ChatStreamParser::Limits limits{.max_line = kLimit, .max_reasoning = 1 << 20};
  // A line of exactly the limit (line feed not counted) is read whole.
  std::string fill(kLimit - 6 - content("").size(), 'x');
  std::string at_limit = "data: " + content(fill);
  ASSERT_EQ(at_limit.size(), kLimit);
  EXPECT_EQ(run_pieces({at_limit + "\n"}, {}, limits).items, (Items{fill}));

  // One past it gives the text in its first kLimit bytes, whether it arrives whole or split.
  const std::string long_line = "data: " + content(std::string(300, 'y')) + "\n";
  // The y's that fit into the first kLimit bytes: 128 minus 6 for "data: " minus 33 for the
  // chunk's prefix up to content's opening quote, giving 89.
  const std::string head(kLimit - 6 - R"({"choices":[{"delta":{"content":")"_len, 'y');
  // Split points include 0 and the full length, so the long line also arrives as one piece next to
  // an empty one.
  for (std::size_t k : {std::size_t{0}, std::size_t{30}, std::size_t{100}, long_line.size()}) {
    ChatStreamParser parser([](std::string_view) {}, limits);
    Items items;
    for (const auto& piece :
         {data(content("a")), long_line.substr(0, k), long_line.substr(k), data(content("b"))}) {
      parser.push(piece);
      for (auto step = parser.next(); step.kind == ChatStreamParser::Step::Kind::Item;
           step = parser.next())
        items.push_back(render(*step.item));
    }
    // Only the head of the long line comes out; the stream has ended, so "b" after it is never
    // yielded.
    EXPECT_EQ(items, (Items{"a", head})) << k;
    EXPECT_TRUE(parser.finished()) << k;
    EXPECT_TRUE(parser.cut_short()) << k;
  }

  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Items items;
  };
  const std::string reasoning_line = "data: " + reasoning(std::string(300, 'r')) + "\n";
  const Case cases[] = {
      // Reasoning alone: shown under its marker, as far as the line held it.
      {"reasoning",
       {reasoning_line},
       {"", no_answer(std::string(kLimit - 6 - R"({"choices":[{"delta":{"reasoning_content":")"_len,
                                  'r'))}},
      // Nothing readable in it and nothing before: the old refusal.
      {"unreadable, nothing before",
       {"data: ", std::string(kLimit, 'x')},
       {"error: provider error: stream line longer than 128 bytes"}},
      // Nothing readable, after some answer: the answer so far, cut short.
      {"unreadable, after an answer", {data(content("a")), std::string(kLimit + 1, 'x')}, {"a"}},
  };
  // Each case uses the 128-byte limit, so the refusal's message names 128.
  for (const auto& c : cases) EXPECT_EQ(run_pieces(c.pieces, {}, limits).items, c.items) << c.name;
}

// Wherever a line is cut, what comes out is a start of its text: escapes and characters the cut
// left unfinished are dropped, never shown half.
TEST(ChatStreamParser, ACutLineGivesAStartOfItsText) {
  // text holds JSON escapes and a raw em dash as sent; whole is the same text decoded.
  const std::string text = R"(caf\u00e9 \ud83d\ude00 \"q\" \\ — end)";
  const std::string whole = "café 😀 \"q\" \\ — end";
  const std::string line = "data: " + content(text);
  // Every limit from 7 up to one short of the line cuts it at a different byte, inside escapes and
  // inside multi-byte characters.
  for (std::size_t limit = 7; limit < line.size(); ++limit) {
    ChatStreamParser parser([](std::string_view) {}, {.max_line = limit, .max_reasoning = 1 << 20});
    parser.push(line + "\n");
    std::string got;
    for (auto step = parser.next(); step.kind == ChatStreamParser::Step::Kind::Item;
         step = parser.next()) {
      // Error items are skipped; only text pieces are collected for the prefix check.
      if (*step.item) got += **step.item;
    }
    // Whatever came out must be a start of the decoded text and valid UTF-8, so no half escape or
    // half character appears.
    EXPECT_TRUE(whole.starts_with(got)) << limit << ": " << got;
    EXPECT_TRUE(text::is_valid_utf8(got)) << limit;
  }
}

// An error object in a data line ends the stream with the provider's message, the key hidden.
TEST(ChatStreamParser, AnErrorInTheStreamEndsIt) {
  struct Case {
    const char* name;
    std::string line;
    Items items;
  };
  const Case cases[] = {
      {"message",
       R"({"error":{"message":"You exceeded your quota","type":"insufficient_quota"}})",
       {"error: provider error: You exceeded your quota"}},
      {"text", R"({"error":"upstream failed"})", {"error: provider error: upstream failed"}},
      {"no message", R"({"error":{"code":500}})", {R"(error: provider error: {"code":500})"}},
      // Beside the fields of a chunk, as some routers send it.
      {"with choices",
       R"({"choices":[{"delta":{"content":""},"finish_reason":"error"}],"error":{"message":"gone"}})",
       {"error: provider error: gone"}},
      {"the key quoted",
       R"({"error":{"message":"bad key sk-9\/x"}})",
       {"error: provider error: bad key [key hidden]"}},
      {"null error", R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})", {"ok", "b"}},
      {"a word in the text", content(R"(an \"error\" here)"), {"an \"error\" here", "b"}},
  };
  for (const auto& c : cases) {
    // The third argument is the key to hide. The "the key quoted" case writes it with a
    // JSON-escaped slash, so matching happens on the decoded message.
    ChatStreamParser parser([](std::string_view) {}, {}, "sk-9/x");
    // Each error line is followed by a content line for "b"; an error ends the stream before "b",
    // while a null error or the word in text lets "b" through.
    parser.push(data(c.line) + data(content("b")) + data("[DONE]"));
    parser.end_of_body();
    Items items;
    for (auto step = parser.next(); step.kind == ChatStreamParser::Step::Kind::Item;
         step = parser.next())
      items.push_back(render(*step.item));
    EXPECT_EQ(items, c.items) << c.name;
  }
}

TEST(ChatStreamParser, ReasoningPastItsLimitEndsWithAnError) {
  ChatStreamParser::Limits limits{.max_line = 1 << 20, .max_reasoning = 10};
  // Reasoning totals 5, then 10, then 11 bytes; by the third line the total is past 10, so the
  // stream ends with the error and the content line is never reached.
  auto run = run_pieces({data(reasoning("12345")) + data(reasoning("67890")) +
                         data(reasoning("x")) + data(content("never"))},
                        {}, limits);
  EXPECT_EQ(run.items, (Items{"", "error: provider error: reasoning longer than 10 bytes"}));
}

}  // namespace
}  // namespace tolm::llm

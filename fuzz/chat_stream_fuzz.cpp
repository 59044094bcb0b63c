// The chat stream's body reader and its data-line reader. Beyond crashes it checks three things
// the answer relies on: the items do not depend on how the network cut the body into pieces, the
// fast data-line reader agrees with the strict JSON reader on what a chunk says, and a chunk cut
// short (a line longer than the stream holds) gives a start of its text, never more.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "fuzz/seeds.h"
#include "llm/chat_stream.h"
#include "llm/stream_chunk.h"

namespace {

using tolm::json::Json;
using tolm::llm::ChatStreamParser;
using tolm::llm::StreamChunk;

// Small bounds, so that inputs of a few kilobytes reach the paths past them.
constexpr ChatStreamParser::Limits kLimits{.max_line = 512, .max_reasoning = 1024};

struct Outcome {
  std::vector<std::string> items;  // "+text" or "!error"
  bool answer_started = false;
  bool budget_exhausted = false;
  std::uint32_t reasoning_count = 0;
  int diagnostics = 0;
  bool operator==(const Outcome&) const = default;
};

// Feeds `body` in pieces of `piece` bytes, reading every item after each, then ends the body.
Outcome read_body(std::string_view body, std::size_t piece) {
  Outcome out;
  ChatStreamParser parser([&](std::string_view) { ++out.diagnostics; }, kLimits);
  auto drain = [&] {
    while (true) {
      auto step = parser.next();
      if (step.kind != ChatStreamParser::Step::Kind::Item) return step.kind;
      const auto& item = *step.item;
      out.items.push_back(item ? "+" + *item : "!" + item.error().display());
    }
  };
  for (std::size_t at = 0; at < body.size(); at += piece) {
    parser.push(body.substr(at, piece));
    if (drain() == ChatStreamParser::Step::Kind::End) break;
  }
  parser.end_of_body();
  drain();
  out.answer_started = parser.answer_started();
  out.budget_exhausted = parser.budget_exhausted();
  out.reasoning_count = parser.reasoning_count();
  return out;
}

// What a chunk says, read from the JSON tree; nothing when the chunk is not a streamed chat record
// (an object whose `choices` array holds objects with a `delta` object, texts string or null).
struct Said {
  std::size_t choices = 0;
  std::optional<std::string> content, reasoning, reasoning_content, finish_reason;
  bool operator==(const Said&) const = default;
};

bool optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<Said> said_by_tree(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto choices = v.find("choices");
  if (choices == v.end() || !choices->is_array()) return std::nullopt;
  Said said;
  for (const auto& choice : *choices) {
    Said one;
    if (!choice.is_object()) return std::nullopt;
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) return std::nullopt;
    if (!optional_text(choice, "finish_reason", one.finish_reason) ||
        !optional_text(*delta, "content", one.content) ||
        !optional_text(*delta, "reasoning", one.reasoning) ||
        !optional_text(*delta, "reasoning_content", one.reasoning_content))
      return std::nullopt;
    if (said.choices == 0) said = one;
    ++said.choices;
  }
  said.choices = choices->size();
  return said;
}

Said said_by_chunk(const StreamChunk& c) {
  Said said;
  said.choices = c.choice_count;
  if (c.choice_count > 0) {
    said.content = c.first.delta.content;
    said.reasoning = c.first.delta.reasoning;
    said.reasoning_content = c.first.delta.reasoning_content;
    said.finish_reason = c.first.finish_reason;
  }
  return said;
}

void check_chunk_reader(std::string_view payload) {
  // The stream hands the reader decoded lines only.
  if (!tolm::text::is_valid_utf8(payload)) return;
  const auto fast = tolm::llm::read_stream_chunk(payload);
  if (fast) {
    // Accepted: the text is JSON (a number too large for a double is skipped unread, as the
    // reader of the other fields would), and the tree says the same.
    auto tree = tolm::json::parse_strict(payload, {.reject_duplicate_keys = false});
    if (!tree) {
      if (tree.error().display().starts_with("number out of range") ||
          tree.error().display().starts_with("recursion limit"))
        return;
      std::abort();
    }
    const auto said = said_by_tree(*tree);
    if (!said || !(*said == said_by_chunk(*fast))) std::abort();
    // Cut anywhere, the chunk's texts come out as starts of what they are.
    const auto cut = tolm::llm::read_cut_stream_chunk(payload.substr(0, payload.size() * 2 / 3));
    if (cut && cut->choice_count > 0 && fast->choice_count > 0) {
      const auto start_of = [](const std::optional<std::string>& part,
                               const std::optional<std::string>& whole) {
        return !part || (whole && whole->starts_with(*part));
      };
      const auto& a = cut->first.delta;
      const auto& b = fast->first.delta;
      if (!start_of(a.content, b.content) || !start_of(a.reasoning, b.reasoning) ||
          !start_of(a.reasoning_content, b.reasoning_content))
        std::abort();
    }
    return;
  }
  // Refused: then a tree without any repeated key that fits the record is impossible.
  auto tree = tolm::json::parse_strict(payload);
  if (tree && said_by_tree(*tree)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Outcome whole = read_body(body, body.size() + 1);
  const std::size_t piece = 1 + size % 7;
  if (!(read_body(body, piece) == whole)) std::abort();
  check_chunk_reader(body);
  return 0;
}

namespace tolm::fuzz {

std::vector<Seed> seeds() {
  auto data = [](std::string_view json) { return "data: " + std::string(json) + "\n\n"; };
  const std::string hello = data(R"({"choices":[{"delta":{"content":"Hel"}}]})") +
                            data(R"({"choices":[{"delta":{"content":"lo"}}]})") + data("[DONE]");
  std::string crlf;
  for (char c : hello) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string reasoning;
  for (int i = 0; i < 30; ++i)
    reasoning += data(R"({"choices":[{"delta":{"reasoning":"step "}}]})");
  return {
      {"hello.sse", hello},
      {"hello-crlf.sse", crlf},
      {"no-done.sse", data(R"({"choices":[{"delta":{"content":"Hi"}}]})")},
      {"reasoning-then-answer.sse",
       reasoning + data(R"({"choices":[{"delta":{"content":"ok","reasoning_content":"x"}}]})")},
      {"reasoning-only.sse",
       reasoning + data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})") + data("[DONE]")},
      {"skipped-lines.sse", ": comment\nevent: x\nid: 1\nretry: 5\n" + data("not json") +
                                data(R"({"choices":[]})") + data(R"({"choices":[{}]})") +
                                data(R"({"other":1})") + "data: [done]\n" + hello},
      {"two-choices.sse",
       data(R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})")},
      {"escapes.sse",
       data(R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":)"
            R"("\u00e9\ud83d\ude00\ud800 \"q\" \\ \n"},"logprobs":null,"finish_reason":null}],)"
            R"("usage":{"n":[1,2.5e3,-0,true,false,null,{}]}})")},
      {"duplicate-key.sse", data(R"({"choices":[{"delta":{"content":"a","content":"b"}}]})")},
      {"split-dash.sse", data(R"({"choices":[{"delta":{"content":"a — b"}}]})")},
      {"invalid-utf8.sse", "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\xfe\"}}]}\n"},
      {"blank-reasoning.sse", data(R"({"choices":[{"delta":{"reasoning":" \u3000 "}}]})")},
      {"long-line.sse", "data: " + std::string(600, 'x') + "\n" + hello},
      {"long-content-line.sse",
       data(R"({"choices":[{"delta":{"content":"Hel"}}]})") +
           data(R"({"choices":[{"delta":{"content":")" + std::string(600, 'y') + "\"}}]}")},
      {"error-in-stream.sse",
       data(R"({"choices":[{"delta":{"content":"a"}}]})") +
           data(R"({"error":{"message":"over quota","type":"insufficient_quota"}})") +
           data("[DONE]")},
      {"chunk.json", R"({"choices":[{"delta":{"content":"x","reasoning":null},)"
                     R"("finish_reason":"stop"}]})"},
  };
}

}  // namespace tolm::fuzz

/*
 * Tests read_stream_chunk on single streamed chat-completion chunks. It must keep the number of
 * choices and the first choice's content, reasoning, reasoning_content and finish_reason, and skip
 * any other field whatever its value. It must refuse anything that is not one well-formed JSON
 * object with choices, a listed field of the wrong type, a repeated key, or nesting too deep to
 * read.
 */
#include "llm/stream_chunk.h"

#include <gtest/gtest.h>

#include <string>

namespace tolm::llm {
namespace {

TEST(ReadStreamChunk, ReadsTheListedFields) {
  // Unknown fields of every JSON kind are skipped, whitespace around the object is allowed, and a
  // null reasoning reads as nullopt rather than an empty string.
  auto c = read_stream_chunk(
      R"( {"id":"c1","object":"chat.completion.chunk","created":1700000000,"usage":null,)"
      R"("choices":[{"index":0,"logprobs":null,"delta":{"role":"assistant","content":"Hi",)"
      R"("reasoning":null,"reasoning_content":"r","tool_calls":[{"a":[1.5e-3,-0,true,false]}]},)"
      R"("finish_reason":"length"},{"delta":{}}]} )");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->choice_count, 2u);
  EXPECT_EQ(c->first.delta.content, "Hi");
  EXPECT_EQ(c->first.delta.reasoning, std::nullopt);
  EXPECT_EQ(c->first.delta.reasoning_content, "r");
  EXPECT_EQ(c->first.finish_reason, "length");
}

TEST(ReadStreamChunk, RefusesWhatIsNotAReadableChunk) {
  // Each entry breaks one rule: a missing or empty input, a non-object top level, no choices,
  // trailing text or commas, bad escapes, numbers JSON forbids, single quotes, wrong types for the
  // read fields, duplicate keys, or a cut-off object.
  const char* bad[] = {
      "",
      "[]",
      "null",
      R"({})",
      R"({"choices":[{"delta":{}}]} x)",
      R"({"choices":[{"delta":{}}],})",
      R"({"choices":[{"delta":{}},]})",
      R"({"choices":[{"delta":{"content":"a\x"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}",  // raw control character
      R"({"choices":[{"delta":{"content":"\u12"}}]})",
      R"({"choices":[{"delta":{}}],"n":01})",
      R"({"choices":[{"delta":{}}],"n":1.})",
      R"({"choices":[{"delta":{}}],"n":-})",
      R"({"choices":[{"delta":{}}],"n":.5})",
      R"({"choices":[{"delta":{}}],"n":tru})",
      R"({"choices":[{"delta":{}}],"n":[1 2]})",
      R"({"choices":[{"delta":{}}],"n":{"a" 1}})",
      R"({"choices":[{"delta":{}}],'n':1})",
      R"({"choices":[{"delta":{"content":true}}]})",
      R"({"choices":[{"delta":{"reasoning":[]}}]})",
      R"({"choices":[{"delta":[]}]})",
      R"({"choices":[{"delta":{},"delta":{}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"stop","finish_reason":null}]})",
      R"({"choices":[{"delta":{"reasoning_content":"a","reasoning_content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"}})",
  };
  for (const char* payload : bad) EXPECT_FALSE(read_stream_chunk(payload)) << payload;
}

TEST(ReadStreamChunk, NestingIsBounded) {
  // Buries depth pairs of brackets in an unread field: depth 100 is read, and depth 100000 must be
  // refused rather than recursed into.
  auto nested = [](int depth) {
    return R"({"choices":[],"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(read_stream_chunk(nested(100)));
  EXPECT_FALSE(read_stream_chunk(nested(100000)));  // refused, not a stack overflow
}

}  // namespace
}  // namespace tolm::llm

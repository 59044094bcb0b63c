/*
 * Checks how OpenAI-compatible chat requests are built: the endpoint URL, the completion token
 * budget chosen by host, the exact JSON body, the text form of temperature, and the texts for
 * Retry-After and HTTP errors. Presets come from fixed test host names. The budget and body
 * functions take their host rules from whichever preset table they are passed.
 */
#include "llm/openai_compatible.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tolm::llm {
namespace {

const ProviderHosts kHosts{.openai = "openai.test",
                           .anthropic = "anthropic.test",
                           .gemini = "gemini.test",
                           .openrouter = "openrouter.test",
                           .groq = "groq.test",
                           .deepseek = "deepseek.test",
                           .cerebras = "cerebras.test",
                           .nvidia = "nvidia.test"};
const std::vector<ProviderPreset> kPresets = build_provider_presets(kHosts);

// Splits total bytes over three roles so the sum is exact: 600 gives 200 each, and 18827 gives
// 6275, 6275 and 6277.
std::vector<ChatMessage> sized_messages(std::size_t total) {
  // Split over roles: every role counts.
  std::size_t a = total / 3;
  return {{"system", std::string(a, 's')},
          {"user", std::string(a, 'u')},
          {"assistant", std::string(total - 2 * a, 'a')}};
}

// Only trailing slashes are removed before /chat/completions is appended; scheme case and dot
// segments stay as written, and an empty base leaves just the path.
TEST(ChatUrl, TrailingSlashesGoAndNothingElseChanges) {
  struct {
    const char* base;
    const char* url;
  } cases[] = {
      {"http://localhost:11434/v1/", "http://localhost:11434/v1/chat/completions"},
      {"https://h.test/v1//", "https://h.test/v1/chat/completions"},
      {"https://h.test/api/v1", "https://h.test/api/v1/chat/completions"},
      {"HTTPS://h.test/./a", "HTTPS://h.test/./a/chat/completions"},
      {"", "/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_completions_url(c.base), c.url) << c.base;
}

// For small-context hosts the expected budget falls by one for every three bytes of message text
// from 7300 at zero, so 600 bytes gives 7100 and 15000 gives 2300. It stops at 1024: 18827 bytes
// still leaves 1025, and 18828 reaches the floor. Host matching finds the host anywhere in the URL
// and is case sensitive.
TEST(CompletionBudget, ByHost) {
  struct {
    const char* base;
    std::size_t bytes;
    std::optional<std::uint32_t> budget;
  } cases[] = {
      {"https://groq.test/openai/v1", 600, 7100},
      {"https://groq.test/openai/v1", 3000, 6300},
      {"https://groq.test/openai/v1", 15000, 2300},
      {"https://groq.test/openai/v1", 18827, 1025},
      {"https://groq.test/openai/v1", 18828, 1024},
      {"https://groq.test/openai/v1", 30000, 1024},
      {"https://groq.test/openai/v1", 0, 7300},
      {"https://cerebras.test/v1", 600, 7100},
      {"https://proxy.example/groq.test/v1", 600, 7100},  // a plug-in that names the host
      {"https://nvidia.test/v1", 600, std::nullopt},
      {"https://openai.test/v1", 600, 32768},
      {"http://localhost:11434/v1", 50000, 32768},
      {"https://GROQ.test/v1", 600, 32768},  // case matters
  };
  for (const auto& c : cases)
    EXPECT_EQ(completion_budget(c.base, sized_messages(c.bytes), kPresets), c.budget)
        << c.base << " " << c.bytes;
  EXPECT_EQ(completion_budget("https://groq.test/v1", {}, kPresets), 7300u);
  // Bytes, not characters: 300 two-byte characters are 600 bytes.
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "\u00e9";
  // U+00E9 takes two bytes in UTF-8, so 300 of them count as 600 bytes and give 7100.
  EXPECT_EQ(completion_budget("https://groq.test/v1", {{"user", two_byte}}, kPresets), 7100u);
}

TEST(CompletionBudget, UnsetHostsMatchNothing) {
  // A table built from unset hosts must match no URL, so any base gets 32768.
  const auto unset = build_provider_presets(ProviderHosts{});
  EXPECT_EQ(completion_budget("https://anything/v1", sized_messages(600), unset), 32768u);
}

// The small budget follows the rows that say their context is small, whichever they are: every
// row of the table and a row added to it get the budget their traits call for.
TEST(CompletionBudget, FollowsTheRowsWithASmallContext) {
  // The extra small-context row checks that the budget follows each row's traits, not a fixed list
  // of hosts.
  auto with_trial = kPresets;
  with_trial.push_back(
      {"trial", "Trial", "https://trial.test/v1", true, false, "m", {.small_context = true}});
  for (const auto& table : {provider_presets(), kPresets, with_trial}) {
    for (const auto& row : table) {
      SCOPED_TRACE(row.id);
      const auto budget = completion_budget(row.base_url, {}, table);
      if (row.traits.small_context)
        EXPECT_EQ(budget, 7300u);
      else if (row.id == "nvidia")
        EXPECT_EQ(budget, std::nullopt);
      else
        EXPECT_EQ(budget, 32768u);
    }
  }
  // The same URL checked against the table without that row gets 32768, so the budget depends on
  // the table passed in.
  EXPECT_EQ(completion_budget("https://trial.test/v1", {}, kPresets), 32768u);
}

TEST(ChatBody, ExactBytes) {
  // Message objects list their keys sorted, content before role, while the top level keeps model,
  // messages and stream first. Quotes and newlines are escaped, but the em dash stays raw UTF-8.
  ChatRequest plain{.model = "qwen2.5-coder:7b",
                    .messages = {{"system", "S"}, {"user", "Q \"x\"\n\u2014"}},
                    .temperature = 0.4f};
  EXPECT_EQ(build_chat_body(plain, "http://localhost:11434/v1/", kPresets),
            R"({"model":"qwen2.5-coder:7b","messages":[{"content":"S","role":"system"},)"
            R"({"content":"Q \"x\"\n)"
            "\u2014"
            R"(","role":"user"}],"stream":true,"temperature":0.4,)"
            R"("max_completion_tokens":32768})");

  ChatRequest full{.model = "m",
                   .messages = {{"user", "u"}},
                   .reasoning_effort = "low",
                   .temperature = 0.0f,
                   .thinking = true};
  // The nvidia host gets no max_completion_tokens, a temperature of 0.0 is still written, and
  // thinking adds chat_template_kwargs.
  EXPECT_EQ(
      build_chat_body(full, "https://nvidia.test/v1", kPresets),
      R"({"model":"m","messages":[{"content":"u","role":"user"}],"stream":true,"temperature":0.0,)"
      R"("reasoning_effort":"low","chat_template_kwargs":{"reasoning_effort":"high","thinking":true}})");

  ChatRequest off{.model = "m", .messages = {}, .thinking = false};
  // Thinking set to false is written out, and a missing temperature is left out.
  EXPECT_EQ(build_chat_body(off, "https://groq.test/v1", kPresets),
            R"({"model":"m","messages":[],"stream":true,"max_completion_tokens":7300,)"
            R"("chat_template_kwargs":{"thinking":false}})");
}

// Only the last message whose role is exactly user takes the images. Its content becomes a text
// part followed by one PNG data URL part per image, and the later User message stays plain.
TEST(ChatBody, ImagesGoOnTheLastUserMessage) {
  ChatRequest r{.model = "m",
                .messages = {{"system", "s"},
                             {"user", "u1"},
                             {"assistant", "a"},
                             {"user", "u2"},
                             {"User", "not me"}},
                .images = {"AAA=", "BBB="}};
  EXPECT_EQ(
      build_chat_body(r, "https://openai.test/v1", kPresets),
      R"({"model":"m","messages":[{"content":"s","role":"system"},{"content":"u1","role":"user"},)"
      R"({"content":"a","role":"assistant"},{"content":[{"text":"u2","type":"text"},)"
      R"({"image_url":{"url":"data:image/png;base64,AAA="},"type":"image_url"},)"
      R"({"image_url":{"url":"data:image/png;base64,BBB="},"type":"image_url"}],"role":"user"},)"
      R"({"content":"not me","role":"User"}],"stream":true,"max_completion_tokens":32768})");

  // Image data does not count towards the budget, and without a user message images are dropped.
  ChatRequest no_user{.model = "m",
                      .messages = {{"system", std::string(600, 's')}},
                      .images = {std::string(30000, 'A')}};
  ChatRequest bare = no_user;
  bare.images.clear();
  // With no user message the images are dropped and the body matches one without them. The budget
  // of 7100 shows only the 600 system bytes counted.
  EXPECT_EQ(build_chat_body(no_user, "https://groq.test/v1", kPresets),
            build_chat_body(bare, "https://groq.test/v1", kPresets));
  EXPECT_NE(build_chat_body(no_user, "https://groq.test/v1", kPresets)
                .find("\"max_completion_tokens\":7100"),
            std::string::npos);
}

TEST(ChatBody, TemperatureInShortestFloatForm) {
  struct {
    float value;
    const char* text;
  } cases[] = {
      {0.4f, "0.4"},           {0.2f, "0.2"},
      {0.0f, "0.0"},           {1.0f, "1.0"},
      {0.7f, "0.7"},           {1.25f, "1.25"},
      {2.0f, "2.0"},           {1e-7f, "1e-7"},
      {-0.5f, "-0.5"},         {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  // The nvidia URL leaves no budget field, so the body ends right after temperature. Whole numbers
  // keep .0, 1e-7 uses an exponent, and infinity and NaN become null.
  for (const auto& c : cases) {
    ChatRequest r{.model = "m", .temperature = c.value};
    auto body = build_chat_body(r, "https://nvidia.test", kPresets);
    EXPECT_EQ(body, std::string(R"({"model":"m","messages":[],"stream":true,"temperature":)") +
                        c.text + "}")
        << c.text;
  }
}

TEST(RetryAfter, ParsedAsAPlainNumber) {
  struct {
    const char* header;
    std::optional<const char*> shown;
  } cases[] = {
      {"7", "7"},
      {"1.5", "1.5"},
      {" 12 ", "12"},
      {"\t3\t", "3"},
      {"0.10", "0.1"},
      {"1e3", "1000"},
      {"+5", "5"},
      {"-3", "-3"},
      {"120.0", "120"},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"7s", std::nullopt},
      {"1e", std::nullopt},
      {"++5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"7\x01", std::nullopt},
      {"\xc2\xa0"
       "7",
       std::nullopt},  // not visible ASCII
  };
  // Parsing trims spaces and tabs and accepts a signed decimal with an optional exponent, refusing
  // dates, units, bare exponents, doubled signs, NaN and bytes outside visible ASCII. Formatting
  // drops trailing zeros: 0.10 reads 0.1, 1e3 reads 1000.
  for (const auto& c : cases) {
    auto v = parse_retry_after(c.header);
    ASSERT_EQ(v.has_value(), c.shown.has_value()) << c.header;
    if (v) {
      EXPECT_EQ(format_retry_after(*v), *c.shown) << c.header;
    }
  }
}

TEST(StatusError, Texts) {
  // The retry-after part appears only when a value is given, and the body follows the colon even
  // when empty.
  EXPECT_EQ(status_error_message(429, 7.0, "B"), "HTTP 429 Too Many Requests (retry-after: 7s): B");
  EXPECT_EQ(status_error_message(503, 1.5, "down"),
            "HTTP 503 Service Unavailable (retry-after: 1.5s): down");
  EXPECT_EQ(status_error_message(401, std::nullopt, ""), "HTTP 401 Unauthorized: ");
  EXPECT_EQ(status_error_message(599, std::nullopt, "x"), "HTTP 599 <unknown status code>: x");
}

}  // namespace
}  // namespace tolm::llm

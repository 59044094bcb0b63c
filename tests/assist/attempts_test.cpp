#include "assist/attempts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/assist/assist_peer.h"

namespace tolm::assist {
namespace {

using Rotation = PlainMutex<std::map<std::string, std::uint64_t>>;

llm::ProviderPreset preset(std::string id, bool needs_key, bool local = false) {
  return {id, id, "http://127.0.0.1:9/" + id, needs_key, local, id + "-default"};
}

AssistArgs args_with(std::string provider, std::string model, std::vector<CloudSlot> backups) {
  AssistArgs a;
  a.question = "Why?";
  a.cloud_provider = std::move(provider);
  a.cloud_model = std::move(model);
  a.cloud_backups = std::move(backups);
  a.local_base_url = "http://127.0.0.1:9/local";
  a.local_fast_model = "fast";
  a.local_deep_model = "deep";
  return a;
}

std::vector<std::string> ids(const std::vector<llm::ResolvedProvider>& attempts) {
  std::vector<std::string> out;
  for (const auto& a : attempts) out.push_back(a.id + "/" + a.model);
  return out;
}

TEST(AttemptsTest, SlotsDropEmptyAndRepeatedProviders) {
  auto a = args_with("openai", "", {{"openai", "other"}, {"", "x"}, {"groq", ""}, {"groq", "y"}});
  std::vector<CloudSlot> expected{{"openai", ""}, {"groq", ""}};
  EXPECT_EQ(cloud_slot_list(a), expected);
}

TEST(AttemptsTest, OrderByModeWithKeysAndDefaults) {
  Rotation rotation;
  auto dir =
      testing::table_directory({preset("openai", true), preset("groq", true)},
                               {{"openai", llm::KeyList{"ok"}}, {"groq", llm::KeyList{"gk"}}});
  auto a = args_with("openai", "", {{"openai", "other"}, {"groq", " "}});
  auto cloud = cloud_attempts(cloud_slot_list(a), dir, rotation);
  EXPECT_EQ(ids(cloud.attempts),
            (std::vector<std::string>{"openai/openai-default", "groq/groq-default"}));
  EXPECT_EQ(cloud.attempts[0].api_key, "ok");

  struct Case {
    BackendMode mode;
    bool cloud_only;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {BackendMode::Cloud, false, {"openai/openai-default", "groq/groq-default", "local/fast"}},
      {BackendMode::Auto, false, {"openai/openai-default", "groq/groq-default", "local/fast"}},
      {BackendMode::Local, false, {"local/fast"}},
      {BackendMode::Cloud, true, {"openai/openai-default", "groq/groq-default"}},
  };
  for (const auto& c : cases) {
    a.mode = c.mode;
    a.cloud_only = c.cloud_only;
    EXPECT_EQ(ids(order_attempts(a, cloud.attempts)), c.expected);
  }
  a.mode = BackendMode::Auto;
  a.cloud_only = false;
  EXPECT_EQ(ids(order_attempts(a, {})), std::vector<std::string>{"local/fast"});
}

TEST(AttemptsTest, KeysMissingFailingOrLocal) {
  Rotation rotation;
  std::vector<std::string> reads;
  auto dir = testing::table_directory({preset("nokey", true), preset("broken", true),
                                       preset("free", false), preset("ollama", false, true)},
                                      {{"broken", fail("credential store timed out")}}, &reads);
  auto a = args_with("nokey", "", {{"broken", ""}, {"free", "f1"}, {"ollama", ""}, {"gone", ""}});
  auto cloud = cloud_attempts(cloud_slot_list(a), dir, rotation);
  EXPECT_EQ(ids(cloud.attempts), (std::vector<std::string>{"free/f1", "ollama/ollama-default"}));
  // A failing key read is one more reason in the error list, not the end of the request.
  EXPECT_EQ(cloud.errors, std::vector<std::string>{"broken: credential store timed out"});
  EXPECT_EQ(reads, (std::vector<std::string>{"nokey", "broken"}));  // keyless ones are not read

  a.cloud_only = true;  // the local preset is a local endpoint too
  EXPECT_EQ(ids(order_attempts(a, cloud.attempts)), std::vector<std::string>{"free/f1"});
}

// A request with no attempt says why as it is: a provider is named unknown only when it is (a
// solve in "Local only" used to fail with "unknown provider 'groq'").
TEST(AttemptsTest, NoAttemptSaysWhyInPlainWords) {
  Rotation rotation;
  auto dir = testing::table_directory(
      {preset("groq", true), preset("nokey", true), preset("ollama", false, true)},
      {{"groq", llm::KeyList{"gk"}}});
  struct Case {
    BackendMode mode;
    std::string provider;
    std::vector<CloudSlot> backups;
    std::string expected;
  };
  const Case cases[] = {
      {BackendMode::Local,
       "groq",
       {},
       "this needs a cloud provider, and Answers are set to Local only"},
      {BackendMode::Cloud, "", {}, "this needs a cloud provider, and none is configured"},
      {BackendMode::Auto, "nokey", {}, "no API key stored for nokey"},
      {BackendMode::Cloud, "gone", {}, "unknown provider 'gone'"},
      {BackendMode::Cloud,
       "ollama",
       {},
       "ollama runs on this machine, and this needs a cloud provider"},
      {BackendMode::Auto,
       "nokey",
       {{"gone", ""}, {"ollama", ""}},
       "no API key stored for nokey; unknown provider 'gone'; ollama runs on this machine, and "
       "this needs a cloud provider"},
  };
  for (const auto& c : cases) {
    auto a = args_with(c.provider, "", c.backups);
    a.mode = c.mode;
    a.cloud_only = true;
    CloudAttempts cloud;
    if (c.mode != BackendMode::Local) cloud = cloud_attempts(cloud_slot_list(a), dir, rotation);
    ASSERT_TRUE(order_attempts(a, cloud.attempts).empty()) << c.expected;
    EXPECT_EQ(no_attempt_reason(a, cloud), c.expected);
  }
}

TEST(AttemptsTest, KeysRotatePerRequest) {
  Rotation rotation;
  const std::vector<std::string> keys{"k0", "k1", "k2"};
  const std::vector<std::vector<std::string>> expected{
      {"k0", "k1", "k2"}, {"k1", "k2", "k0"}, {"k2", "k0", "k1"}, {"k0", "k1", "k2"}};
  for (const auto& e : expected) EXPECT_EQ(rotate_keys(keys, "p", rotation), e);
  // One key: the counter is left alone.
  EXPECT_EQ(rotate_keys({"solo"}, "q", rotation), std::vector<std::string>{"solo"});
  EXPECT_EQ(rotation.get().count("q"), 0u);
}

TEST(AttemptsTest, DeepOrFastLocalModel) {
  struct Case {
    std::string question;
    std::optional<bool> prefer_deep;
    bool deep;
  };
  std::string lines25, lines26;
  for (int i = 0; i < 25; ++i) lines25 += "x\n";
  lines26 = lines25 + "y";
  const Case cases[] = {
      {"What is the BIG-O of this?", std::nullopt, true},
      {"SELECT name FROM t", std::nullopt, true},
      {"my Traceback shows", std::nullopt, true},
      {"tell me about yourself", std::nullopt, false},
      {"def", std::nullopt, false},  // "def " needs its space
      {std::string(700, 'a'), std::nullopt, false},
      {std::string(701, 'a'), std::nullopt, true},
      {lines25, std::nullopt, false},
      {lines26, std::nullopt, true},
      {"tell me about yourself", true, true},
      {"def foo(): pass", false, false},
  };
  for (const auto& c : cases) {
    auto a = args_with("", "", {});
    a.question = c.question;
    a.prefer_deep = c.prefer_deep;
    EXPECT_EQ(wants_deep_model(a), c.deep) << c.question.substr(0, 40);
    EXPECT_EQ(local_attempt(a).model, c.deep ? "deep" : "fast");
  }
}

// Each attempt is asked by its row's traits: the built-in row of the id, none for an id the
// table lacks, and a trial row's traits under any id.
TEST(AttemptsTest, RequestFieldsPerProvider) {
  const llm::ProviderTraits trial{.reasoning_effort = "medium", .long_thinking = true};
  struct Case {
    std::string id;
    std::optional<llm::ProviderTraits> traits;  // none: the table's row
    bool local;
    bool bare;
    std::size_t question_bytes;
    std::optional<std::string> effort;
    std::optional<bool> thinking;
    int limit_s;
  };
  const Case cases[] = {
      {"openai", {}, false, false, 10, std::nullopt, std::nullopt, 20},
      {"openai", {}, false, true, 8000, "high", std::nullopt, 120},
      {"openai", {}, false, true, 9000, "low", std::nullopt, 120},
      {"gemini", {}, false, true, 10, "high", std::nullopt, 120},
      {"groq", {}, false, false, 10, "low", std::nullopt, 20},
      {"groq", {}, false, true, 10, "low", std::nullopt, 120},
      {"nvidia", {}, false, true, 10, std::nullopt, true, 1800},
      {"nvidia", {}, false, false, 10, std::nullopt, true, 20},
      {"anthropic", {}, false, true, 10, std::nullopt, std::nullopt, 120},
      {"acme", trial, false, true, 10, "medium", true, 1800},
      {"groq", llm::ProviderTraits{}, false, true, 10, std::nullopt, std::nullopt, 120},
      {"local", {}, true, true, 10, std::nullopt, std::nullopt, 90},
      {"local", {}, true, false, 10, std::nullopt, std::nullopt, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.bare ? " bare" : "") + (c.traits ? " (trial row)" : ""));
    auto a = args_with(c.id, "", {});
    a.bare = c.bare;
    a.question = std::string(c.question_bytes, 'q');
    a.images = {"AAAA"};
    PromptInputs inputs;
    auto row = llm::find_provider(c.id);
    llm::ResolvedProvider attempt{
        c.id,    "http://127.0.0.1:9",
        "m",     std::nullopt,
        c.local, c.traits.value_or(row ? row->traits : llm::ProviderTraits{})};
    auto request = build_attempt_request(a, inputs, attempt);
    EXPECT_EQ(request.model, "m");
    EXPECT_EQ(request.reasoning_effort, c.effort);
    EXPECT_EQ(request.thinking, c.thinking);
    EXPECT_EQ(request.temperature, 0.4f);
    EXPECT_EQ(request.images, a.images);
    EXPECT_EQ(request.messages.back().content, a.question);
    EXPECT_EQ(start_limit(attempt, c.bare).count(), c.limit_s);
  }
}

TEST(AttemptsTest, RateLimitDelayFromTheErrorText) {
  struct Case {
    std::string_view text;
    std::optional<double> delay;
  };
  const Case cases[] = {
      {"HTTP 429 Too Many Requests (retry-after: 7s): slow down", 7.0},
      {"HTTP 429 Too Many Requests (retry-after: 0.2s): x", 0.2},
      {"HTTP 429 Too Many Requests: Please try again in 1.5s.", 1.5},
      {"HTTP 429 Too Many Requests (retry-after: soon): try again in 2s", 2.0},
      {"HTTP 429 Too Many Requests: busy", std::nullopt},
      {"HTTP 429 Too Many Requests: try again in -3s", std::nullopt},
      {"HTTP 429 Too Many Requests: retry-after: 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_limit_delay(c.text), c.delay) << c.text;
}

TEST(AttemptsTest, LogAddressesCarryNoCredentials) {
  EXPECT_EQ(url_for_log("https://user:secret@api.example.com/v1"), "https://api.example.com/v1");
  EXPECT_EQ(url_for_log("http://tok@127.0.0.1:8080/v1?x=@y"), "http://127.0.0.1:8080/v1?x=@y");
  EXPECT_EQ(url_for_log("http://127.0.0.1:11434/v1"), "http://127.0.0.1:11434/v1");
}

}  // namespace
}  // namespace tolm::assist

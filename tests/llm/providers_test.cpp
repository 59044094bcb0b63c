#include "llm/providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolm::llm {
namespace {

class Providers : public ::testing::Test {
 protected:
  void SetUp() override { replace_plugin_presets({}); }
  void TearDown() override { replace_plugin_presets({}); }
};

ProviderPreset plugin(std::string id, std::string name = "P", std::string model = "pm") {
  return {std::move(id), std::move(name), "https://plugin.test/v1", true, false, std::move(model)};
}

std::string fmt_id(int i) {
  return (i < 10 ? "p0" : "p") + std::to_string(i);
}

TEST_F(Providers, BuiltInRowsInOrder) {
  ProviderHosts h{.openai = "o.test",
                  .anthropic = "a.test",
                  .gemini = "g.test",
                  .openrouter = "r.test",
                  .groq = "q.test",
                  .deepseek = "d.test",
                  .cerebras = "c.test",
                  .nvidia = "n.test"};
  std::vector<ProviderPreset> expected = {
      {"ollama", "Ollama (local)", "http://localhost:11434/v1", false, true, "qwen2.5-coder:7b"},
      {"openai",
       "OpenAI",
       "https://o.test/v1",
       true,
       false,
       "gpt-4.1-mini",
       {.effort_by_length = true}},
      {"anthropic", "Anthropic", "https://a.test/v1", true, false, "claude-sonnet-5"},
      {"gemini",
       "Google Gemini",
       "https://g.test/v1beta/openai",
       true,
       false,
       "gemini-flash-lite-latest",
       {.effort_by_length = true, .digest_rank = 2, .digest_model = "gemini-flash-lite-latest"}},
      {"openrouter", "OpenRouter", "https://r.test/api/v1", true, false,
       "nvidia/nemotron-3-ultra-550b-a55b:free"},
      {"groq",
       "Groq",
       "https://q.test/openai/v1",
       true,
       false,
       "openai/gpt-oss-120b",
       {.reasoning_effort = "low",
        .small_context = true,
        .four_step = true,
        .cleans_screen_text = true,
        .digest_rank = 1,
        .transcription_model = "whisper-large-v3-turbo"}},
      {"deepseek", "DeepSeek", "https://d.test/v1", true, false, "deepseek-v4-flash"},
      {"cerebras",
       "Cerebras",
       "https://c.test/v1",
       true,
       false,
       "gpt-oss-120b",
       {.small_context = true, .four_step = true}},
      {"nvidia",
       "NVIDIA NIM",
       "https://n.test/v1",
       true,
       false,
       "deepseek-ai/deepseek-v4-pro",
       {.long_thinking = true}},
  };
  EXPECT_EQ(build_provider_presets(h), expected);
  // The compiled table uses the configured hosts.
  EXPECT_EQ(provider_presets(), build_provider_presets(configured_hosts()));
  EXPECT_EQ(provider_presets()[5].base_url, "https://" + configured_hosts().groq + "/openai/v1");
}

TEST_F(Providers, NoteWritersByRankAndTheTranscriber) {
  std::vector<std::string> writers;
  for (const auto& p : digest_presets()) writers.push_back(p.id);
  EXPECT_EQ(writers, (std::vector<std::string>{"groq", "gemini"}));
  auto transcriber = transcription_preset();
  ASSERT_TRUE(transcriber);
  EXPECT_EQ(transcriber->id, "groq");
  EXPECT_EQ(transcriber->traits.transcription_model, "whisper-large-v3-turbo");
}

TEST_F(Providers, FindComparesIdsExactly) {
  auto groq = find_provider("groq");
  ASSERT_TRUE(groq);
  EXPECT_EQ(*groq, provider_presets()[5]);
  EXPECT_TRUE(groq->needs_key);
  EXPECT_FALSE(groq->local);
  auto ollama = find_provider("ollama");
  ASSERT_TRUE(ollama);
  EXPECT_FALSE(ollama->needs_key);
  EXPECT_TRUE(ollama->local);
  for (const char* id : {"Groq", "groq ", " groq", "gro", "local", ""})
    EXPECT_FALSE(find_provider(id)) << '"' << id << '"';
  EXPECT_FALSE(find_provider(std::string_view("groq\0", 5)));
}

TEST_F(Providers, PluginsAfterBuiltInsAndReplacedWhole) {
  // Even a plug-in row that shares a built-in id never wins over the built-in.
  replace_plugin_presets({plugin("zeta"), plugin("acme"), plugin("groq", "Impostor")});
  EXPECT_EQ(find_provider("groq")->name, "Groq");
  ASSERT_TRUE(find_provider("acme"));
  EXPECT_EQ(find_provider("acme")->base_url, "https://plugin.test/v1");
  auto list = plugin_presets();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "acme");  // sorted by id
  EXPECT_EQ(list[2].id, "zeta");

  replace_plugin_presets({plugin("zeta")});
  EXPECT_FALSE(find_provider("acme"));
  EXPECT_TRUE(find_provider("zeta"));

  replace_plugin_presets({});
  EXPECT_FALSE(find_provider("zeta"));
}

TEST_F(Providers, Resolve) {
  struct {
    const char* id;
    const char* model;
    std::optional<std::string> key;
    std::optional<ResolvedProvider> expected;
  } cases[] = {
      // The row's traits go with it.
      {"openai", "", std::nullopt,
       ResolvedProvider{"openai",
                        provider_presets()[1].base_url,
                        "gpt-4.1-mini",
                        std::nullopt,
                        false,
                        {.effort_by_length = true}}},
      {"openai", "   ", "k1",
       ResolvedProvider{"openai",
                        provider_presets()[1].base_url,
                        "gpt-4.1-mini",
                        "k1",
                        false,
                        {.effort_by_length = true}}},
      {"openai", "\u3000\n", "k1",
       ResolvedProvider{"openai",
                        provider_presets()[1].base_url,
                        "gpt-4.1-mini",
                        "k1",
                        false,
                        {.effort_by_length = true}}},
      {"openai", " gpt-x ", "",
       ResolvedProvider{"openai",
                        provider_presets()[1].base_url,
                        " gpt-x ",
                        "",
                        false,
                        {.effort_by_length = true}}},
      {"ollama", "llama3", std::nullopt,
       ResolvedProvider{"ollama", "http://localhost:11434/v1", "llama3", std::nullopt, true}},
      {"nobody", "m", "k", std::nullopt},
      {"local", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_provider_model(c.id, c.model, c.key), c.expected) << c.id << "/" << c.model;

  replace_plugin_presets({plugin("bare", "Bare", "")});
  auto bare = resolve_provider_model("bare", " ", std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->model, "");
  EXPECT_EQ(bare->base_url, "https://plugin.test/v1");
}

TEST_F(Providers, ReadersSeeWholeListsWhileTheyAreReplaced) {
  std::vector<ProviderPreset> a, b;
  for (int i = 0; i < 20; ++i) {
    a.push_back(plugin(fmt_id(i), "A"));
    b.push_back(plugin(fmt_id(i), "B"));
  }
  replace_plugin_presets(a);
  std::atomic<bool> mixed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int n = 0; n < 2000 && !done; ++n) {
        auto list = plugin_presets();
        for (const auto& p : list)
          if (p.name != list.front().name) mixed = true;
        if (auto p = find_provider("p07"); !p || (p->name != "A" && p->name != "B")) mixed = true;
      }
    });
  }
  for (int n = 0; n < 2000; ++n) replace_plugin_presets(n % 2 ? a : b);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(mixed);
}

}  // namespace
}  // namespace tolm::llm

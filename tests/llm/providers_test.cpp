/*
 * Tests the provider table: the built-in rows made from configured hosts, lookup by id, the
 * plug-in rows that are replaced as a whole, and resolving an id, model and key into a
 * ResolvedProvider. The plug-in list is state that every call here shares, so the fixture empties
 * it around each test. Row indexes such as provider_presets()[1] and [5] tie some tests to the
 * built-in table's order.
 */
#include "llm/providers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolm::llm {
namespace {

// Empties the plug-in list before and after each test so that no test sees rows left by another,
// and each one starts with the built-in rows only.
class Providers : public ::testing::Test {
 protected:
  void SetUp() override { replace_plugin_presets({}); }
  void TearDown() override { replace_plugin_presets({}); }
};

// A plug-in row at a fixed https base URL; the name and default model can vary, so a test can mark
// rows (e.g. "A" or "B") or give one an empty default model.
ProviderPreset plugin(std::string id, std::string name = "P", std::string model = "pm") {
  return {std::move(id), std::move(name), "https://plugin.test/v1", true, false, std::move(model)};
}

// Pads to two digits so that ids sort by text in numeric order: 7 gives "p07" and 12 gives "p12",
// which keeps "p07" a stable lookup key.
std::string fmt_id(int i) {
  return (i < 10 ? "p0" : "p") + std::to_string(i);
}

std::string_view host_of(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  return url.substr(0, url.find('/'));
}

// What the rest of the program takes for granted of the built-in table, whatever its rows.
TEST_F(Providers, BuiltInRowsAreWellFormed) {
  // A distinct fake host per provider, so the test can tell that each cloud row took its own
  // configured host.
  const ProviderHosts h{.openai = "o.test",
                        .anthropic = "a.test",
                        .gemini = "g.test",
                        .openrouter = "r.test",
                        .groq = "q.test",
                        .deepseek = "d.test",
                        .cerebras = "c.test",
                        .nvidia = "n.test"};
  const auto rows = build_provider_presets(h);
  std::set<std::string> ids, hosts;
  std::set<int> ranks;
  int transcribing = 0;
  for (const auto& p : rows) {
    SCOPED_TRACE(p.id);
    EXPECT_TRUE(ids.insert(p.id).second) << "id twice";
    EXPECT_NE(p.id, "local");
    EXPECT_FALSE(p.name.empty());
    EXPECT_FALSE(p.default_model.empty());
    if (p.local) {
      EXPECT_TRUE(p.base_url.starts_with("http://localhost:")) << p.base_url;
      EXPECT_FALSE(p.needs_key);
    } else {
      EXPECT_TRUE(p.base_url.starts_with("https://")) << p.base_url;
      EXPECT_TRUE(p.needs_key);
      // Two cloud rows on one host would leave one of the configured hosts unused, which the set
      // comparison below would also catch.
      EXPECT_TRUE(hosts.insert(std::string(host_of(p.base_url))).second) << "host twice";
    }
    const auto& t = p.traits;
    // A positive digest_rank marks a row that writes notes; ranks must not repeat, and a row
    // without one must carry no digest model.
    if (t.digest_rank > 0) {
      EXPECT_TRUE(ranks.insert(t.digest_rank).second) << "rank twice";
    } else {
      EXPECT_TRUE(t.digest_model.empty());
    }
    if (!t.transcription_model.empty()) ++transcribing;
  }
  // At most one row may transcribe, since transcription_preset picks a single row.
  EXPECT_LE(transcribing, 1);
  // Each configured host is the host of one cloud row.
  EXPECT_EQ(hosts, (std::set<std::string>{h.openai, h.anthropic, h.gemini, h.openrouter, h.groq,
                                          h.deepseek, h.cerebras, h.nvidia}));
  EXPECT_TRUE(ids.contains("ollama"));
  EXPECT_TRUE(ids.contains("nvidia"));

  // Every trait is used by some row: a trait no row has is a rule nothing exercises.
  const std::vector<std::pair<const char*, bool (*)(const ProviderTraits&)>> traits = {
      {"reasoning_effort", [](const ProviderTraits& t) { return !t.reasoning_effort.empty(); }},
      {"effort_by_length", [](const ProviderTraits& t) { return t.effort_by_length; }},
      {"small_context", [](const ProviderTraits& t) { return t.small_context; }},
      {"four_step", [](const ProviderTraits& t) { return t.four_step; }},
      {"cleans_screen_text", [](const ProviderTraits& t) { return t.cleans_screen_text; }},
      {"digest_rank", [](const ProviderTraits& t) { return t.digest_rank > 0; }},
      {"digest_model", [](const ProviderTraits& t) { return !t.digest_model.empty(); }},
      {"transcription_model",
       [](const ProviderTraits& t) { return !t.transcription_model.empty(); }},
      {"long_thinking", [](const ProviderTraits& t) { return t.long_thinking; }},
  };
  // Each trait must be set on at least one row; otherwise no test exercises its rule.
  for (const auto& [name, has] : traits)
    EXPECT_TRUE(std::ranges::any_of(rows, [&](const auto& p) { return has(p.traits); })) << name;

  // The compiled table uses the configured hosts.
  EXPECT_EQ(provider_presets(), build_provider_presets(configured_hosts()));
}

// digest_presets lists the rows in rank order, here "groq" before "gemini"; transcription_preset
// is the one row with a transcription model.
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
  // Index 5 ties this test to the table's order; reordering the built-in rows breaks it.
  EXPECT_EQ(*groq, provider_presets()[5]);
  EXPECT_TRUE(groq->needs_key);
  EXPECT_FALSE(groq->local);
  auto ollama = find_provider("ollama");
  ASSERT_TRUE(ollama);
  EXPECT_FALSE(ollama->needs_key);
  EXPECT_TRUE(ollama->local);
  // Case, surrounding spaces, a prefix, the reserved "local" id and the empty id all miss, because
  // ids are compared byte for byte.
  for (const char* id : {"Groq", "groq ", " groq", "gro", "local", ""})
    EXPECT_FALSE(find_provider(id)) << '"' << id << '"';
  // A 5-byte view ending in NUL must not match "groq", so the view's full length counts and it is
  // not read as a C string.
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
  // plugin_presets sorts by id, not by the order the rows were passed in.
  EXPECT_EQ(list[0].id, "acme");  // sorted by id
  EXPECT_EQ(list[2].id, "zeta");

  // Each replace discards the whole previous list; "acme" is gone, not merged.
  replace_plugin_presets({plugin("zeta")});
  EXPECT_FALSE(find_provider("acme"));
  EXPECT_TRUE(find_provider("zeta"));

  replace_plugin_presets({});
  EXPECT_FALSE(find_provider("zeta"));
}

// A blank model, including one of only U+3000 and a newline, falls back to the row's default; any
// other model is kept verbatim, spaces included. The key passes through, and an empty key stays
// distinct from no key. An unknown id or "local" gives nullopt.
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

  // A plug-in row with no default model still resolves a blank request, to an empty model.
  replace_plugin_presets({plugin("bare", "Bare", "")});
  auto bare = resolve_provider_model("bare", " ", std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->model, "");
  EXPECT_EQ(bare->base_url, "https://plugin.test/v1");
}

// Lists a and b hold the same ids and differ only in name, so a reader that sees both names in one
// snapshot has seen a half-replaced list.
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
      // Readers stop early once the writer sets done, so they do not spin after the replacing
      // ends.
      for (int n = 0; n < 2000 && !done; ++n) {
        auto list = plugin_presets();
        for (const auto& p : list)
          if (p.name != list.front().name) mixed = true;
        // "p07" is in both lists, so a miss during a replace means lookup saw no list at all.
        if (auto p = find_provider("p07"); !p || (p->name != "A" && p->name != "B")) mixed = true;
      }
    });
  }
  // Alternates b and a 2000 times while the four readers run.
  for (int n = 0; n < 2000; ++n) replace_plugin_presets(n % 2 ? a : b);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(mixed);
}

}  // namespace
}  // namespace tolm::llm

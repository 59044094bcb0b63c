/*
 * Keeps two provider lists: the built-in table, built once from the configured hosts with any test
 * overrides laid over it, and the plug-in list, which the loader replaces whole under a shared
 * mutex. Lookups search the built-in table first, then the plug-ins, and return copies, so no
 * caller keeps a reference into the guarded list. Overrides must be set before the first call to
 * provider_presets, because the table is a function-local static built on that call and never
 * rebuilt.
 */
#include "llm/providers.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"

namespace tolm::llm {

namespace {

std::shared_mutex g_plugins_mu;
// Read without a lock, and only while the table is being built, so a write made after that point
// is never seen.
std::vector<BuiltinOverride> g_overrides;  // set before the table is built
std::vector<ProviderPreset> g_plugins;     // under g_plugins_mu

// Linear search that returns a pointer into `list`. For g_plugins, that pointer is valid only
// while the caller still holds the lock.
const ProviderPreset* scan(const std::vector<ProviderPreset>& list, std::string_view id) {
  for (const auto& p : list)
    if (p.id.size() == id.size() && std::string_view(p.id) == id) return &p;
  return nullptr;
}

// Joins the scheme, host and path with nothing in between, so every path passed here starts with a
// slash.
std::string https(const std::string& host, std::string_view path) {
  std::string url = "https://" + host;
  url.append(path);
  return url;
}

}  // namespace

const ProviderHosts& configured_hosts() {
  static const ProviderHosts hosts{
      .openai = TOLM_HOST_OPENAI,
      .anthropic = TOLM_HOST_ANTHROPIC,
      .gemini = TOLM_HOST_GEMINI,
      .openrouter = TOLM_HOST_OPENROUTER,
      .groq = TOLM_HOST_GROQ,
      .deepseek = TOLM_HOST_DEEPSEEK,
      .cerebras = TOLM_HOST_CEREBRAS,
      .nvidia = TOLM_HOST_NVIDIA,
  };
  return hosts;
}

// Fields go by position: id, name, base URL, needs_key, local, default model, traits. Row order
// matters, because transcription_preset takes the first row with a transcription model and digest
// ties keep this order. Ollama is the only local row and the only one that needs no key.
std::vector<ProviderPreset> build_provider_presets(const ProviderHosts& h) {
  return {
      {"ollama", "Ollama (local)", "http://localhost:11434/v1", false, true, "qwen2.5-coder:7b"},
      {"openai",
       "OpenAI",
       https(h.openai, "/v1"),
       true,
       false,
       "gpt-4.1-mini",
       {.effort_by_length = true}},
      {"anthropic", "Anthropic", https(h.anthropic, "/v1"), true, false, "claude-sonnet-5"},
      {"gemini",
       "Google Gemini",
       https(h.gemini, "/v1beta/openai"),
       true,
       false,
       "gemini-flash-lite-latest",
       {.effort_by_length = true, .digest_rank = 2, .digest_model = "gemini-flash-lite-latest"}},
      {"openrouter", "OpenRouter", https(h.openrouter, "/api/v1"), true, false,
       "nvidia/nemotron-3-ultra-550b-a55b:free"},
      {"groq",
       "Groq",
       https(h.groq, "/openai/v1"),
       true,
       false,
       "openai/gpt-oss-120b",
       {.reasoning_effort = "low",
        .small_context = true,
        .four_step = true,
        .cleans_screen_text = true,
        .digest_rank = 1,
        .transcription_model = "whisper-large-v3-turbo"}},
      {"deepseek", "DeepSeek", https(h.deepseek, "/v1"), true, false, "deepseek-v4-flash"},
      {"cerebras",
       "Cerebras",
       https(h.cerebras, "/v1"),
       true,
       false,
       "gpt-oss-120b",
       {.small_context = true, .four_step = true}},
      {"nvidia",
       "NVIDIA NIM",
       https(h.nvidia, "/v1"),
       true,
       false,
       "deepseek-ai/deepseek-v4-pro",
       {.long_thinking = true}},
  };
}

const std::vector<ProviderPreset>& provider_presets() {
  // A function-local static: concurrent first callers wait for the one construction.
  static const std::vector<ProviderPreset> table = [] {
    auto rows = build_provider_presets(configured_hosts());
    // Each override is applied to every row with its id, in list order. Example: {openai, A, ""}
    // then {openai, B, "m"} leaves base B and model m. With the reverse order, base A and model m
    // remain, because an empty model never replaces one.
    for (const auto& o : g_overrides)
      for (auto& row : rows) {
        if (row.id != o.id) continue;
        row.base_url = o.base_url;
        if (!o.default_model.empty()) row.default_model = o.default_model;
      }
    return rows;
  }();
  return table;
}

void override_builtin_rows(std::vector<BuiltinOverride> overrides) {
  g_overrides = std::move(overrides);
}

std::vector<ProviderPreset> plugin_presets() {
  std::shared_lock lock(g_plugins_mu);
  return g_plugins;
}

void replace_plugin_presets(std::vector<ProviderPreset> presets) {
  // Sorting happens before the lock is taken, so writers hold it only for the swap. The stable
  // sort keeps presets with equal ids in the order given, so find_provider matches the first of
  // them.
  std::stable_sort(presets.begin(), presets.end(),
                   [](const ProviderPreset& a, const ProviderPreset& b) { return a.id < b.id; });
  std::unique_lock lock(g_plugins_mu);
  // After the swap, `presets` holds the old list, which is destroyed when the function returns,
  // after the unlock below.
  g_plugins.swap(presets);
  // The old list is freed after the lock is released.
  lock.unlock();
}

// Searches only the built-in rows. With the table above, groq (rank 1) comes before gemini (rank
// 2); rows with equal ranks keep table order.
std::vector<ProviderPreset> digest_presets() {
  std::vector<ProviderPreset> out;
  for (const auto& p : provider_presets())
    if (p.traits.digest_rank > 0) out.push_back(p);
  std::stable_sort(out.begin(), out.end(), [](const ProviderPreset& a, const ProviderPreset& b) {
    return a.traits.digest_rank < b.traits.digest_rank;
  });
  return out;
}

std::optional<ProviderPreset> transcription_preset() {
  for (const auto& p : provider_presets())
    if (!p.traits.transcription_model.empty()) return p;
  return std::nullopt;
}

std::optional<ProviderPreset> find_provider(std::string_view id) {
  if (const auto* p = scan(provider_presets(), id)) return *p;
  // The built-in table needs no lock because it never changes after construction. The copy is made
  // before this lock is released. A plug-in that reuses a built-in id is never found.
  std::shared_lock lock(g_plugins_mu);
  if (const auto* p = scan(g_plugins, id)) return *p;
  return std::nullopt;
}

std::optional<ResolvedProvider> resolve_provider_model(std::string_view id, std::string_view model,
                                                       std::optional<std::string> api_key) {
  auto preset = find_provider(id);
  if (!preset) return std::nullopt;
  ResolvedProvider out;
  out.id = std::move(preset->id);
  out.base_url = std::move(preset->base_url);
  // Blank means empty after trimming, so "  " falls back to the default model, while a non-blank
  // model is passed with its surrounding spaces kept.
  out.model = text::trim(model).empty() ? std::move(preset->default_model) : std::string(model);
  out.api_key = std::move(api_key);
  out.local = preset->local;
  out.traits = std::move(preset->traits);
  return out;
}

}  // namespace tolm::llm

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Chat providers: the built-in table, the loaded plug-in list, and the two lookups every
// subsystem uses. Ids are compared byte for byte; "local" is reserved and never a provider.
namespace tolm::llm {

// What sets one provider's requests and solves apart from the plain ones. Plug-ins have none.
struct ProviderTraits {
  // Sent with every request; empty: none.
  std::string reasoning_effort{};
  // A bare request asks for "high" effort below 8001 question characters, "low" above.
  bool effort_by_length = false;
  // A small context window: the prompt gets the fast-cloud blocks.
  bool small_context = false;
  // The page solves in four steps with it: plan, solution, review, fix.
  bool four_step = false;
  // The page has it clean up screen text before a solve when it is among the providers.
  bool cleans_screen_text = false;
  // Writes the interview notes: the lowest rank with a stored key does; 0: never.
  int digest_rank = 0;
  std::string digest_model{};  // empty: the default model
  // The model that transcribes speech through it; empty: it does not.
  std::string transcription_model{};
  // Thinks at length: asked to think, a bare stream may take 30 minutes to open, and the page's
  // solve waits for it without a cap.
  bool long_thinking = false;

  friend bool operator==(const ProviderTraits&, const ProviderTraits&) = default;
};

struct ProviderPreset {
  std::string id{};
  std::string name{};
  std::string base_url{};
  bool needs_key = false;
  bool local = false;
  std::string default_model{};
  ProviderTraits traits{};

  friend bool operator==(const ProviderPreset&, const ProviderPreset&) = default;
};

struct ResolvedProvider {
  std::string id{};
  std::string base_url{};
  std::string model{};
  std::optional<std::string> api_key{};
  bool local = false;
  ProviderTraits traits{};

  friend bool operator==(const ResolvedProvider&, const ResolvedProvider&) = default;
};

// Public API hosts of the cloud rows. The values are build configuration (CMake cache variables
// TOLM_HOST_<ID>).
struct ProviderHosts {
  std::string openai{};
  std::string anthropic{};
  std::string gemini{};
  std::string openrouter{};
  std::string groq{};
  std::string deepseek{};
  std::string cerebras{};
  std::string nvidia{};
};

const ProviderHosts& configured_hosts();

// The nine built-in rows over a host table, in their fixed order.
std::vector<ProviderPreset> build_provider_presets(const ProviderHosts& hosts);

// The built-in table over `configured_hosts()`, built once on first use.
const std::vector<ProviderPreset>& provider_presets();

// For test hosts that serve the cloud providers themselves: the built-in row `id` gets another
// base address and, unless empty, another default model. Only before the table's first use:
// later calls change nothing.
struct BuiltinOverride {
  std::string id;
  std::string base_url;
  std::string default_model;
};
void override_builtin_rows(std::vector<BuiltinOverride> overrides);

// A copy of the loaded plug-in presets, sorted by id.
std::vector<ProviderPreset> plugin_presets();
// Replaces the plug-in list whole (the plug-in loader's one write), sorted by id.
void replace_plugin_presets(std::vector<ProviderPreset> presets);
// The plug-in loader keeps at most this many presets per scan.
inline constexpr std::size_t kMaxPluginPresets = 20;

// The built-in rows that write the interview notes, lowest `digest_rank` first.
std::vector<ProviderPreset> digest_presets();
// The built-in row that transcribes speech, if any.
std::optional<ProviderPreset> transcription_preset();

// Built-ins first, then plug-ins; a copy of the first preset whose id equals `id`.
std::optional<ProviderPreset> find_provider(std::string_view id);

// The settings of one chat request: `model` as passed when it is not blank, else the preset's
// default; `api_key` as passed.
std::optional<ResolvedProvider> resolve_provider_model(std::string_view id, std::string_view model,
                                                       std::optional<std::string> api_key);

}  // namespace tolm::llm

/*
 * Serves the provider list and the API-key commands. provider_list opens plugins from the app data
 * directory and returns the built-in presets, then the plugin presets, together with any plugin
 * errors. The secret commands map a provider id and slot index to a key-store account. They run
 * the store work on the blocking pool, and each job captures by value what it uses. An unknown
 * provider fails only when setting a key; the other secret commands answer false or null for it.
 */
#include <fmt/format.h>

#include <utility>

#include "app/commands/blocking.h"
#include "app/commands/commands.h"
#include "base/paths.h"
#include "base/text.h"
#include "llm/keystore.h"
#include "llm/plugin_providers.h"
#include "llm/providers.h"

namespace tolm::app::commands {

namespace {

json::Json traits_json(const llm::ProviderTraits& t) {
  return json::Json::object({
      {"reasoning_effort", t.reasoning_effort},
      {"effort_by_length", t.effort_by_length},
      {"small_context", t.small_context},
      {"four_step", t.four_step},
      {"cleans_screen_text", t.cleans_screen_text},
      {"digest_rank", t.digest_rank},
      {"digest_model", t.digest_model},
      {"transcription_model", t.transcription_model},
      {"long_thinking", t.long_thinking},
  });
}

json::Json preset_json(const llm::ProviderPreset& p) {
  return json::Json::object({
      {"id", p.id},
      {"name", p.name},
      {"base_url", p.base_url},
      {"needs_key", p.needs_key},
      {"local", p.local},
      {"default_model", p.default_model},
      {"traits", traits_json(p.traits)},
  });
}

Outcome provider_list(Inputs&) {
  // A failure to find the app data directory fails the whole list.
  auto dir = TRY(paths::app_data_dir());
  // Plugin errors do not fail the command: they are returned in the reply's errors list beside the
  // providers.
  std::vector<std::string> errors = llm::open_provider_plugins(dir / "plugins");
  json::Json providers = json::Json::array();
  for (const auto& p : llm::provider_presets()) providers.push_back(preset_json(p));
  for (const auto& p : llm::plugin_presets()) providers.push_back(preset_json(p));
  return json::Json::object({
      {"providers", std::move(providers)},
      {"errors", std::move(errors)},
  });
}

Outcome secret_set(Inputs& in) {
  const std::string& provider = in.text("provider");
  const std::string& key = in.text("key");
  // A missing index means slot 0.
  const auto index = in.opt_index("index").value_or(0);
  auto preset = llm::find_provider(provider);
  if (!preset) return fail(fmt::format("unknown provider '{}'", provider));
  // The key is stored trimmed, and a key of only whitespace counts as empty.
  const std::string trimmed(text::trim(key));
  if (trimmed.empty()) return fail("key is empty");
  return on_blocking_pool(in,
                          [account = llm::key_slot_account(preset->id, index), trimmed,
                           backend = llm::key_backend()]() -> Outcome {
                            return null_or(llm::store_api_key(*backend, account, trimmed));
                          });
}

Outcome secret_exists(Inputs& in) {
  const std::string& provider = in.text("provider");
  const auto index = in.opt_index("index").value_or(0);
  auto preset = llm::find_provider(provider);
  // An unknown provider reads as having no key rather than as an error.
  if (!preset) return json::Json(false);
  return on_blocking_pool(in,
                          [account = llm::key_slot_account(preset->id, index),
                           backend = llm::key_backend()]() -> Outcome {
                            auto key = TRY(llm::read_api_key(*backend, account));
                            return json::Json(key.has_value());
                          });
}

Outcome secret_slots(Inputs& in) {
  const std::string& provider = in.text("provider");
  auto preset = llm::find_provider(provider);
  json::Json flags = json::Json::array();
  if (!preset) {
    // For an unknown provider, one false per slot gives a reply of the same length as for a known
    // one.
    for (std::size_t slot = 0; slot < llm::kKeySlotCount; ++slot) flags.push_back(false);
    return flags;
  }
  return on_blocking_pool(
      in, [id = preset->id, backend = llm::key_backend(), flags]() mutable -> Outcome {
        for (std::uint64_t slot = 0; slot < llm::kKeySlotCount; ++slot) {
          // A read error in any slot fails the whole reply.
          auto key = TRY(llm::read_api_key(*backend, llm::key_slot_account(id, slot)));
          // A stored key of only whitespace counts as an empty slot.
          flags.push_back(key && !text::trim(*key).empty());
        }
        return std::move(flags);
      });
}

Outcome secret_delete(Inputs& in) {
  const std::string& provider = in.text("provider");
  const auto index = in.opt_index("index").value_or(0);
  auto preset = llm::find_provider(provider);
  // Deleting for an unknown provider answers null and does nothing.
  if (!preset) return json::Json(nullptr);
  return on_blocking_pool(in,
                          [account = llm::key_slot_account(preset->id, index),
                           backend = llm::key_backend()]() -> Outcome {
                            return null_or(llm::delete_api_key(*backend, account));
                          });
}

}  // namespace

std::span<const Command> llm_commands() {
  using enum ArgKind;
  // Every secret command is Async because it waits on the key store.
  static const Command commands[] = {
      {.name = "provider_list", .body = provider_list},
      {.name = "secret_set",
       .mode = Mode::Async,
       .args = {{"provider", Text}, {"key", Text}, {"index", OptIndex}},
       .body = secret_set},
      {.name = "secret_exists",
       .mode = Mode::Async,
       .args = {{"provider", Text}, {"index", OptIndex}},
       .body = secret_exists},
      {.name = "secret_slots",
       .mode = Mode::Async,
       .args = {{"provider", Text}},
       .body = secret_slots},
      {.name = "secret_delete",
       .mode = Mode::Async,
       .args = {{"provider", Text}, {"index", OptIndex}},
       .body = secret_delete},
  };
  return commands;
}

}  // namespace tolm::app::commands

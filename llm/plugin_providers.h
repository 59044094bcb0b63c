#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/providers.h"

// Provider plug-ins: small JSON manifests in the "plugins" folder of the app-data folder, each
// adding one chat endpoint. A plug-in is data only; validation keeps the user's key going to the
// one host the manifest declares, and never over plain http to another machine.
namespace tolm::llm {

// The contents of one manifest; every key is optional.
struct Manifest {
  std::string id{};
  std::string name{};
  std::string base_url{};
  bool needs_key = false;
  std::string default_model{};
  std::vector<std::string> capabilities{};
};

inline constexpr std::size_t kMaxPluginNameChars = 80;
inline constexpr std::size_t kMaxPluginModelChars = 120;

// Reads a manifest: one JSON object (or an array giving the values by position), unknown keys
// skipped, a repeated or mistyped key refused. Errors name the problem and its line and column.
Result<Manifest> read_manifest(std::string_view text);

// Validates a manifest and builds its preset; the error is the message without the label.
Result<ProviderPreset> manifest_preset(const Manifest& manifest);

// Scans `folder`, replaces the plug-in list whole with the accepted presets (sorted by id, at most
// `kMaxPluginPresets`) and returns one text per refused manifest, in the order met. A folder that
// cannot be listed gives no presets and no texts.
std::vector<std::string> open_provider_plugins(const std::filesystem::path& folder);

}  // namespace tolm::llm

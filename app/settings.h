#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tolm::app {

// The native side's persisted choices. The file is the single source of truth: every reader
// loads it and every writer rewrites it whole.
struct Settings {
  std::map<std::string, std::string> hotkeys;
  bool mic_open = false;
  bool capture_protect = true;
  bool overlay_click_through = false;
  bool taskbar_hide = false;
  bool hotkey_force = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// `settings.json` in the app-data folder; nothing when that folder is unknown.
std::optional<std::filesystem::path> settings_path();

// Any unreadable, invalid or ill-typed file gives the whole default record.
Settings settings_load();
Settings settings_load_from(const std::filesystem::path& path);
Settings settings_parse(std::string_view text);

// Failures are dropped: the record is then kept in memory, and loads answer it until a later
// store reaches the file.
void settings_store(const Settings& settings);
void settings_store_to(const std::filesystem::path& path, const Settings& settings);
std::string settings_serialize(const Settings& settings);

}  // namespace tolm::app

#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"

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
// The same, with the reason a text is refused.
Result<Settings> settings_read(std::string_view text);

// Failures are dropped: the record is then kept in memory, and loads answer it until a later
// store reaches the file.
void settings_store(const Settings& settings);
void settings_store_to(const std::filesystem::path& path, const Settings& settings);
std::string settings_serialize(const Settings& settings);

// Once at start, before the settings are first read: removes the temporary files of saves that
// never finished, and moves a file that cannot be read as settings aside (`paths::set_aside`,
// one line on standard error says where), so that the first save does not write the defaults
// over the user's choices. A file that cannot be moved aside is never written this run.
void settings_prepare();
void settings_prepare_at(const std::filesystem::path& path,
                         std::chrono::system_clock::time_point now);

}  // namespace tolm::app

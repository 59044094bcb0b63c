#include "app/settings.h"

#include <map>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/paths.h"

namespace tolm::app {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Records that could not reach their file, by path. Loads run on other threads too
// (diagnostics).
std::mutex g_unsaved_mu;
std::map<fs::path, Settings> g_unsaved;

std::optional<Settings> unsaved(const fs::path& path) {
  std::lock_guard lock(g_unsaved_mu);
  auto it = g_unsaved.find(path);
  if (it == g_unsaved.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<fs::path> settings_path() {
  auto dir = paths::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

Settings settings_parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return {};
  Settings s;
  for (const auto& [key, value] : parsed->items()) {
    bool* flag = nullptr;
    if (key == "hotkeys") {
      auto map = json::read_string_map(value);
      if (!map) return {};
      s.hotkeys = std::map<std::string, std::string>(map->begin(), map->end());
      continue;
    } else if (key == "mic_open") {
      flag = &s.mic_open;
    } else if (key == "capture_protect") {
      flag = &s.capture_protect;
    } else if (key == "overlay_click_through") {
      flag = &s.overlay_click_through;
    } else if (key == "taskbar_hide") {
      flag = &s.taskbar_hide;
    } else if (key == "hotkey_force") {
      flag = &s.hotkey_force;
    } else {
      continue;  // unknown members are skipped whatever their value
    }
    auto b = json::read_bool(value);
    if (!b) return {};
    *flag = *b;
  }
  return s;
}

Settings settings_load_from(const fs::path& path) {
  if (auto held = unsaved(path)) return *held;
  auto text = paths::read_file(path);
  if (!text) return {};
  return settings_parse(*text);
}

Settings settings_load() {
  auto path = settings_path();
  if (!path) return {};
  return settings_load_from(*path);
}

std::string settings_serialize(const Settings& s) {
  Json hotkeys = Json::object();
  for (const auto& [action, combo] : s.hotkeys) hotkeys[action] = combo;
  Json doc = Json::object();
  doc["hotkeys"] = std::move(hotkeys);
  doc["mic_open"] = s.mic_open;
  doc["capture_protect"] = s.capture_protect;
  doc["overlay_click_through"] = s.overlay_click_through;
  doc["taskbar_hide"] = s.taskbar_hide;
  doc["hotkey_force"] = s.hotkey_force;
  return json::dump_pretty(doc);
}

void settings_store_to(const fs::path& path, const Settings& settings) {
  std::lock_guard lock(g_unsaved_mu);
  const bool saved =
      (!path.has_parent_path() || paths::create_private_dir(path.parent_path())) &&
      paths::write_file_atomic(path, settings_serialize(settings), 0600);
  if (saved)
    g_unsaved.erase(path);
  else
    g_unsaved[path] = settings;
}

void settings_store(const Settings& settings) {
  if (auto path = settings_path()) settings_store_to(*path, settings);
}

}  // namespace tolm::app

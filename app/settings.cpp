/*
 * Keeps the user's choices in settings.json. Reads parse the text strictly into a Settings record,
 * and stores rewrite the file whole. A process-wide map under one mutex holds records that did not
 * reach the disk, and later loads answer those records instead of the file. settings_prepare_at
 * runs first at start: it clears stale temporary files and sets aside an unreadable file, and if
 * that move fails it pins the defaults so no store writes over the file this run.
 */
#include "app/settings.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace tolm::app {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Records that could not reach their file, by path. A pinned one guards a file that must not be
// written over. Loads run on other threads too (diagnostics).
struct Unsaved {
  // The record that loads answer for this path in place of the file's content.
  Settings settings;
  // Set only by settings_prepare_at; while true, stores update settings here and never write the
  // file.
  bool pinned = false;
};
std::mutex g_unsaved_mu;
std::map<fs::path, Unsaved> g_unsaved;

// Copies the held record out under the lock, so callers never touch the map unguarded.
std::optional<Settings> unsaved(const fs::path& path) {
  std::lock_guard lock(g_unsaved_mu);
  auto it = g_unsaved.find(path);
  if (it == g_unsaved.end()) return std::nullopt;
  return it->second.settings;
}

// True for an empty or whitespace-only text; such a file is left in place at start.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<fs::path> settings_path() {
  auto dir = paths::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

// Members that are absent keep their defaults, but a known member of the wrong type refuses the
// whole text, naming that member. For example {"mic_open": true, "x": 5} gives mic_open on and
// every other field at its default, while {"mic_open": "yes"} fails with "mic_open: " followed by
// the reader's error.
Result<Settings> settings_read(std::string_view text) {
  auto parsed = TRY(json::parse_strict(text));
  if (!parsed.is_object()) return fail("not a JSON object");
  Settings s;
  for (const auto& [key, value] : parsed.items()) {
    // Each boolean member points this at its field, so the single read_bool call below serves all
    // five.
    bool* flag = nullptr;
    if (key == "hotkeys") {
      auto map = json::read_string_map(value);
      if (!map) return fail(fmt::format("hotkeys: {}", map.error()));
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
    if (!b) return fail(fmt::format("{}: {}", key, b.error()));
    *flag = *b;
  }
  return s;
}

Settings settings_parse(std::string_view text) {
  // The reason is dropped: any refused text, an empty one included, becomes the default record.
  return settings_read(text).value_or(Settings{});
}

Settings settings_load_from(const fs::path& path) {
  // A held record, pinned or not, wins over whatever is on disk.
  if (auto held = unsaved(path)) return *held;
  auto text = paths::read_file(path);
  // A missing or unreadable file also gives the defaults.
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
  // A pinned path is updated only in memory, so the unreadable file that could not be moved aside
  // keeps its bytes.
  if (auto it = g_unsaved.find(path); it != g_unsaved.end() && it->second.pinned) {
    it->second.settings = settings;
    return;
  }
  // A bare file name with no parent part skips making the folder. Otherwise the folder is created
  // private, and the file is written atomically with mode 0600.
  const bool saved = (!path.has_parent_path() || paths::create_private_dir(path.parent_path())) &&
                     paths::write_file_atomic(path, settings_serialize(settings), 0600);
  // Success drops any held record, so loads go back to the file. Failure holds this record
  // unpinned until a later store succeeds.
  if (saved)
    g_unsaved.erase(path);
  else
    g_unsaved[path] = Unsaved{settings, false};
}

void settings_store(const Settings& settings) {
  if (auto path = settings_path()) settings_store_to(*path, settings);
}

void settings_prepare_at(const fs::path& path, std::chrono::system_clock::time_point now) {
  // Only this copy of the program writes here (single instance), so every one is stale.
  const std::string temporary = "." + path.filename().string() + ".tmp";
  // For settings.json, every regular file whose name starts with .settings.json.tmp is removed. A
  // listing error ends the scan, and a removal error is ignored.
  std::error_code ec;
  for (auto it = fs::directory_iterator(path.parent_path(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code gone;
    if (it->path().filename().string().starts_with(temporary) && it->is_regular_file(gone))
      fs::remove(it->path(), gone);
  }

  auto text = paths::read_file(path);
  // A missing or blank file is left alone; loads then give the defaults.
  if (!text || blank(*text)) return;
  auto read = settings_read(*text);
  if (read) return;
  auto kept = paths::set_aside(path, now);
  if (kept) {
    log::line("tavik: ", fmt::format("settings file {} could not be read ({}); kept it as {} and "
                                     "started from the defaults",
                                     path.string(), read.error(), kept->string()));
    return;
  }
  log::line("tavik: ", fmt::format("settings file {} could not be read ({}) nor kept aside ({}); "
                                   "using the defaults, and changes are not saved this run",
                                   path.string(), read.error(), kept.error()));
  std::lock_guard lock(g_unsaved_mu);
  // Pins the defaults, so every load answers them and no store reaches the file this run.
  g_unsaved[path] = Unsaved{Settings{}, true};
}

void settings_prepare() {
  if (auto path = settings_path()) settings_prepare_at(*path, std::chrono::system_clock::now());
}

}  // namespace tolm::app

#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// Skill packs: persona prompts kept as Markdown files with a short front matter in the
// `plugins` folder of the app-data folder.
namespace tolm::prep {

struct SkillPack {
  std::string name;         // at most 80 characters, never empty
  std::string description;  // at most 200 characters
  std::string body;         // at most 4,000 characters
  friend bool operator==(const SkillPack&, const SkillPack&) = default;
};

struct PackList {
  std::filesystem::path dir;
  std::vector<SkillPack> packs;
};

// The pack written as "system-design.md" when the folder is first created.
extern const std::string_view builtin_pack_text;
inline constexpr std::size_t kMaxPacks = 100;

// A pack from the text of a pack file; nothing when the front matter is missing or unclosed, or
// the name is empty.
std::optional<SkillPack> parse_skill_pack(std::string_view text);
// The pack a folder entry stands for: a folder's "SKILL.md", or a file whose extension is
// exactly "md". Nothing for anything else, or a file that is unreadable or not UTF-8.
std::optional<SkillPack> read_skill_pack(const std::filesystem::directory_entry& entry);

// The packs of `<app_data>/plugins`, seeding the folder with the built-in pack when it does not
// exist yet; at most `kMaxPacks`, sorted by name (equal names in listing order). A folder that
// cannot be created or listed gives no packs.
PackList list_packs(const std::filesystem::path& app_data);
json::Json to_json(const PackList& list);

}  // namespace tolm::prep

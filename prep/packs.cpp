/*
 * Parses skill-pack files: a front matter between "---" lines gives the name and description, and
 * the lines after it form the body. `list_packs` walks the plugins folder and hands each entry to
 * `read_skill_pack`, which reads the file and passes its text to `parse_skill_pack`. Every field
 * is cut to its character limit, and the folder is seeded with the built-in pack when it is first
 * created.
 */
#include "prep/packs.h"

#include <algorithm>
#include <system_error>

#include "base/paths.h"
#include "base/text.h"
#include "prep/lines.h"

namespace tolm::prep {

namespace fs = std::filesystem;

const std::string_view builtin_pack_text =
    "---\n"
    "name: Staff-Eng System Design\n"
    "description: Rigorous system-design framing\n"
    "---\n"
    "You are helping the user answer a system-design question. Cover requirements, capacity, "
    "high-level design, deep dives, tradeoffs in order. Be concise; bullet key decisions.\n";

namespace {

constexpr std::size_t kNameChars = 80;
constexpr std::size_t kDescriptionChars = 200;
constexpr std::size_t kBodyChars = 4000;

// Strips every quote at either end, not matched pairs: "'Design\"" and "'Design" both become
// "Design".
std::string_view strip_quotes(std::string_view v) {
  const auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!v.empty() && quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && quote(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<SkillPack> parse_skill_pack(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.empty() || text::trim(lines[0]) != "---") return std::nullopt;
  std::string_view name, description;
  std::size_t i = 1;
  for (;; ++i) {
    // A front matter that is never closed rejects the whole file, even when it already gave a
    // name.
    if (i >= lines.size()) return std::nullopt;  // never closed
    const std::string_view line = lines[i];
    if (text::trim(line) == "---") break;
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped. A value runs from the first colon, so "name: A: B" gives
    // "A: B", and a later "name" line replaces an earlier one.
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, colon));
    const std::string_view value = strip_quotes(text::trim(line.substr(colon + 1)));
    if (key == "name") name = value;
    if (key == "description") description = value;
  }
  std::string body;
  for (std::size_t j = i + 1; j < lines.size(); ++j) {
    // The body is every line after the closing marker, joined with single line breaks, then
    // trimmed and cut to 4,000 characters.
    if (j > i + 1) body += '\n';
    body += lines[j];
  }
  SkillPack pack;
  pack.name = text::str_prefix_chars(name, kNameChars);
  // Checked after cutting, so a name made only of quotes or blanks rejects the pack.
  if (pack.name.empty()) return std::nullopt;
  pack.description = text::str_prefix_chars(description, kDescriptionChars);
  pack.body = text::str_prefix_chars(text::trim(body), kBodyChars);
  return pack;
}

std::optional<SkillPack> read_skill_pack(const fs::directory_entry& entry) {
  std::error_code ec;
  fs::path file;
  if (entry.is_directory(ec)) {
    file = entry.path() / "SKILL.md";
  } else if (file_extension(entry.path()) == "md") {
    file = entry.path();
  } else {
    return std::nullopt;
  }
  auto content = paths::read_file(file);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return parse_skill_pack(*content);
}

PackList list_packs(const fs::path& app_data) {
  PackList list;
  list.dir = app_data / "plugins";
  std::error_code ec;
  // Seeding happens only when the folder is known to be missing; an error while checking skips it.
  if (!fs::exists(list.dir, ec) && !ec) {
    // Seeded once: a built-in pack the user deleted stays deleted.
    if (paths::create_private_dir(list.dir))
      (void)paths::write_file_atomic(list.dir / "system-design.md", builtin_pack_text);
  }
  fs::directory_iterator it(list.dir, ec);
  // A listing error ends the loop but keeps the packs read so far. The cap counts accepted packs
  // only and applies before sorting, so which packs are kept follows listing order.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto pack = read_skill_pack(*it)) {
      list.packs.push_back(std::move(*pack));
      if (list.packs.size() >= kMaxPacks) break;
    }
  }
  std::ranges::stable_sort(list.packs, {}, &SkillPack::name);
  return list;
}

json::Json to_json(const PackList& list) {
  json::Json packs = json::Json::array();
  for (const auto& p : list.packs)
    packs.push_back({{"name", p.name}, {"description", p.description}, {"body", p.body}});
  json::Json out = json::Json::object();
  // The folder path is converted with `from_utf8_lossy`, so a path that is not valid UTF-8 still
  // gives a JSON string.
  out["dir"] = text::from_utf8_lossy(list.dir.string());
  out["packs"] = std::move(packs);
  return out;
}

}  // namespace tolm::prep

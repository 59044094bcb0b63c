/*
 * Tests skill packs: parse_skill_pack turns fenced front matter and a body into a SkillPack with
 * capped fields, and list_packs reads the plugins folder under a given directory. Each folder test
 * runs in its own temp directory. The first listing there finds no plugins folder and writes the
 * built-in pack. Tests that create the folder themselves check that nothing is written then.
 */
#include "prep/packs.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/text.h"
#include "tests/support/temp_dir.h"

namespace tolm::prep {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// A front matter holding only a name, then the body, so the folder tests vary just the name and
// the body text.
std::string pack_file(std::string_view name, std::string_view body = "Body.") {
  return "---\nname: " + std::string(name) + "\n---\n" + std::string(body);
}

TEST(ParseSkillPack, ReadsFrontMatterAndBody) {
  struct Case {
    std::string text;
    // nullopt marks text the parser must reject outright, with no partial pack.
    std::optional<SkillPack> expected;
  } cases[] = {
      {"---\nname: A\ndescription: d\n---\nbody", SkillPack{"A", "d", "body"}},
      // CR LF ends, padded fences, quotes stripped, a later key wins, other lines ignored.
      {" --- \r\nname: 'First'\r\nname: \"Second\"\r\nno colon here\r\nother: x\r\ndescription: "
       "'\"mixed\"'\r\n---\r\n\r\n  line one\r\n\r\nline two  \r\n\r\n",
       SkillPack{"Second", "mixed", "line one\n\nline two"}},
      // A colon inside the value stays; keys are case-sensitive.
      {"---\nname: a: b\nDescription: no\n---\n", SkillPack{"a: b", "", ""}},
      {"---\nname: ''\n---\nbody", std::nullopt},        // only quotes: empty name
      {"---\ndescription: d\n---\nbody", std::nullopt},  // no name
      {"\n---\nname: A\n---\n", std::nullopt},           // first line blank
      {"---\nname: A\nbody without a fence", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_skill_pack(c.text), c.expected) << c.text;
}

TEST(ParseSkillPack, CapsEveryText) {
  const std::string name(100, 'n');
  std::string body;
  // Each é is two bytes, so the body cap is counted in characters: 4,000 characters are 8,000
  // bytes, and the UTF-8 check shows the cut falls between characters. The name and description
  // are ASCII, so their caps of 80 and 200 read the same in bytes and characters.
  for (int i = 0; i < 5000; ++i) body += "\xC3\xA9";  // 5,000 characters, 10,000 bytes
  auto pack = parse_skill_pack("---\nname: " + name + "\ndescription: " + std::string(300, 'd') +
                               "\n---\n" + body);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->name, std::string(80, 'n'));
  EXPECT_EQ(pack->description.size(), 200u);
  EXPECT_EQ(text::char_count(pack->body), 4000u);
  EXPECT_TRUE(text::is_valid_utf8(pack->body));
}

// The exact size and the trailing ".\n" pin the text that list_packs writes unchanged into
// system-design.md.
TEST(BuiltinPack, Is255BytesWithItsNameAndDescription) {
  EXPECT_EQ(builtin_pack_text.size(), 255u);
  auto pack = parse_skill_pack(builtin_pack_text);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->name, "Staff-Eng System Design");
  EXPECT_EQ(pack->description, "Rigorous system-design framing");
  EXPECT_EQ(text::char_count(pack->body), 172u);
  EXPECT_TRUE(builtin_pack_text.ends_with(".\n"));
}

class PacksFolder : public ::testing::Test {
 protected:
  fs::path plugins() const { return dir_.path() / "plugins"; }
  test::TempDir dir_;
};

TEST_F(PacksFolder, FirstListingSeedsTheBuiltInPackOnce) {
  auto list = list_packs(dir_.path());
  EXPECT_EQ(list.dir, plugins());
  ASSERT_EQ(list.packs.size(), 1u);
  EXPECT_EQ(list.packs[0].name, "Staff-Eng System Design");
  EXPECT_EQ(paths::read_file(plugins() / "system-design.md"), std::string(builtin_pack_text));

  // The folder now exists, so a later listing must not write the built-in pack again.
  fs::remove(plugins() / "system-design.md");
  EXPECT_TRUE(list_packs(dir_.path()).packs.empty());  // deleted stays deleted
  EXPECT_FALSE(fs::exists(plugins() / "system-design.md"));
}

// Of these, only the folder with upper-case SKILL.md and files ending in lower-case .md with a
// valid name count. lower/skill.md, caps.MD, notes.txt, the bare .md, the file without front
// matter and the Latin-1 name give nothing.
TEST_F(PacksFolder, ListsSkillFoldersAndLowerCaseMdFilesSortedByName) {
  fs::create_directories(plugins());
  write_file(plugins() / "zeta" / "SKILL.md", pack_file("Zeta"));
  write_file(plugins() / "provider" / "provider.json", "{}");  // a provider plug-in: no pack
  write_file(plugins() / "lower" / "skill.md", pack_file("Lower"));
  write_file(plugins() / "alpha.md", pack_file("Alpha"));
  write_file(plugins() / "caps.MD", pack_file("Caps"));
  write_file(plugins() / "notes.txt", pack_file("Text"));
  write_file(plugins() / ".md", pack_file("Hidden"));
  write_file(plugins() / "twin1.md", pack_file("Twin", "one"));
  write_file(plugins() / "twin2.md", pack_file("Twin", "two"));
  write_file(plugins() / "bad.md", "no front matter");
  write_file(plugins() / "latin1.md", pack_file("caf\xE9"));
  write_file(plugins() / "Beta.md", pack_file("beta"));

  auto list = list_packs(dir_.path());
  std::vector<std::string> names;
  for (const auto& p : list.packs) names.push_back(p.name);
  // Both Twins stay, since duplicate names are kept. Sorting is by byte, so "beta" follows "Zeta".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Twin", "Twin", "Zeta", "beta"}));
  EXPECT_FALSE(fs::exists(plugins() / "system-design.md"));  // the folder existed already
}

TEST_F(PacksFolder, StopsAfterAHundredPacks) {
  fs::create_directories(plugins());
  for (int i = 0; i < 150; ++i)
    write_file(plugins() / ("p" + std::to_string(i) + ".md"),
               pack_file("pack " + std::to_string(1000 + i)));
  auto list = list_packs(dir_.path());
  ASSERT_EQ(list.packs.size(), 100u);
  // Only the count and the order are checked, not which 100 of the 150 are kept.
  EXPECT_TRUE(std::ranges::is_sorted(list.packs, {}, &SkillPack::name));
}

TEST_F(PacksFolder, UnusableFolderGivesNoPacks) {
  // A plain file where the folder should be yields no packs. The JSON still reports the folder
  // path.
  write_file(plugins(), "a file where the folder should be");
  auto list = list_packs(dir_.path());
  EXPECT_TRUE(list.packs.empty());
  EXPECT_EQ(json::dump_compact(to_json(list)),
            R"({"dir":")" + plugins().string() + R"(","packs":[]})");
}

}  // namespace
}  // namespace tolm::prep

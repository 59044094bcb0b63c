#include "shell/update_install.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/shell/release_fixture.h"
#include "tests/support/documents/documents.h"
#include "tests/support/temp_dir.h"

namespace tolm::shell::updater {
namespace {

namespace fs = std::filesystem;
using test::Tree;

// The old release as the install rules left it, and a new one that changes, adds and drops files.
const Tree kOld = {
    {"bin/tolm", {"old program", 0755}},
    {"lib/tolm/tolm-pdf-text", {"old reader", 0755}},
    {"share/applications/software.tolm.app.desktop", {"[Desktop Entry]\nExec=old\n"}},
    {"share/doc/tolm/dropped", {"only in the old release"}},
};
const Tree kNew = {
    {"bin/tolm", {"new program", 0755}},
    {"lib/tolm/tolm-pdf-text", {"new reader", 0755}},
    {"lib/tolm/web-extensions/tolm_request_filter.so", {"new filter", 0644}},
    {"share/applications/software.tolm.app.desktop", {"[Desktop Entry]\nExec=@TOLM_EXEC@\n"}},
    {"share/man/man1/tolm.1.gz", {"manual"}},
};

class InstallReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override { test::install_tree(prefix(), kOld); }

  fs::path prefix() const { return dir_.path() / "prefix"; }

  std::vector<ReleaseFile> release(const Tree& tree) const {
    std::vector<ReleaseFile> files;
    for (const auto& [path, file] : tree) files.push_back({path, file.content, file.mode});
    return files;
  }

  test::TempDir dir_;
};

TEST_F(InstallReleaseTest, PutsEveryFileOfTheNewReleaseInPlaceAndDropsTheOldOnes) {
  auto install = find_install(prefix() / "bin/tolm");
  ASSERT_TRUE(install) << install.error();
  EXPECT_EQ(install->prefix, prefix());
  EXPECT_EQ(install->program, "bin/tolm");
  ASSERT_TRUE(install_release(*install, release(kNew)));

  Tree expected = kNew;
  expected["share/applications/software.tolm.app.desktop"].content =
      "[Desktop Entry]\nExec=" + (prefix() / "bin/tolm").string() + "\n";
  expected[std::string(kInstallRecord)] = {test::install_record(prefix(), kNew)};
  // Nothing else: no file of the old release, nothing written beside or kept aside.
  EXPECT_EQ(test::read_tree(prefix()), expected);
  // The new record is what the next update goes by.
  auto next = find_install(prefix() / "bin/tolm");
  ASSERT_TRUE(next);
  std::vector<std::string> files;
  for (const auto& [path, file] : kNew) files.push_back(path);
  EXPECT_EQ(next->files, files);
}

// A failure while the new files are written beside their places, and one while they are renamed
// in after others already were: either way the old set is whole and nothing new is left.
TEST_F(InstallReleaseTest, AFailedInstallLeavesTheOldSetWhole) {
  struct Case {
    const char* name;
    std::string obstacle;  // a folder made where the new release has a file
    std::string release_file;
    std::string error_end;
  };
  const std::vector<Case> cases = {
      {"a folder where a file goes, found while renaming in", "share/man/man1/tolm.1.gz",
       "share/man/man1/tolm.1.gz", ": Is a directory"},
      {"a file where a folder goes, found while writing", "", "share/doc/tolm/dropped/notes",
       ": File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefix());
    test::install_tree(prefix(), kOld);
    if (!c.obstacle.empty()) fs::create_directories(prefix() / c.obstacle);
    Tree before = test::read_tree(prefix());
    Tree next = kNew;
    next[c.release_file] = {"in the way"};
    auto install = find_install(prefix() / "bin/tolm");
    ASSERT_TRUE(install);
    auto done = install_release(*install, release(next));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().display().starts_with("could not install the update: "))
        << done.error();
    EXPECT_TRUE(done.error().display().ends_with(c.error_end)) << done.error();
    EXPECT_EQ(test::read_tree(prefix()), before);
    // Folders made for the new release go again.
    EXPECT_FALSE(fs::exists(prefix() / "lib/tolm/web-extensions"));
  }
}

TEST_F(InstallReleaseTest, FindsOnlyACopyThatTheInstallRulesPutDown) {
  const std::string not_installed_end =
      " was not put there by its install rules, so there is no install to update; install the "
      "new release the way this copy was installed";
  test::write_file(dir_.path() / "tolm", "a copy on its own");
  fs::create_directories(dir_.path() / "bare/bin");
  test::write_file(dir_.path() / "bare/bin/tolm", "no record beside it");
  struct Case {
    fs::path program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir_.path() / "tolm", "Tolm at " + (dir_.path() / "tolm").string() + not_installed_end},
      {dir_.path() / "bare/bin/tolm",
       "Tolm at " + (dir_.path() / "bare/bin/tolm").string() + not_installed_end},
      {prefix() / "bin/other",
       "the install record " + (prefix() / kInstallRecord).string() + " does not name bin/other"},
  };
  for (const auto& c : cases) {
    auto found = find_install(c.program);
    ASSERT_FALSE(found) << c.program;
    EXPECT_EQ(found.error().display(), c.error);
  }

  // An install put down below a staging root records its final paths; files outside its prefix
  // are not the update's.
  const fs::path staged = dir_.path() / "stage/usr/local";
  fs::create_directories(staged / "lib/tolm");
  test::write_file(staged / kInstallRecord,
                   "/etc/tolm.conf\n/usr/local/bin/tolm\n/usr/local/share/doc/tolm/x\n");
  auto found = find_install(staged / "bin/tolm");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->files, (std::vector<std::string>{"bin/tolm", "share/doc/tolm/x"}));
}

TEST(ReadPackageTest, TakesOnlyAReleaseOfPlainFilesInsideThePrefix) {
  const std::string program = "bin/tolm";
  auto package = [&](std::vector<test::ZipEntry> extra, bool with_program = true) {
    if (with_program)
      extra.insert(extra.begin(), {.name = program, .content = "p", .unix_mode = 0100755});
    return test::zip_bytes(extra);
  };
  struct Case {
    const char* name;
    std::string package;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a zip archive", "#!/bin/sh\necho an executable\n",
       "the update package is not a zip archive: Not a zip archive"},
      {"no program", package({{.name = "lib/tolm/tolm-pdf-text", .content = "r"}}, false),
       "the update package holds no bin/tolm"},
      {"a way out of the prefix", package({{.name = "bin/../../etc/passwd", .content = "x"}}),
       "the update package names a file outside the install: bin/../../etc/passwd"},
      {"an absolute path", package({{.name = "/etc/passwd", .content = "x"}}),
       "the update package names a file outside the install: /etc/passwd"},
      {"the install's record", package({{.name = "lib/tolm/installed-files", .content = "/x\n"}}),
       "the update package holds lib/tolm/installed-files, which the install writes itself"},
      {"a symbolic link",
       package({{.name = "lib/tolm/link", .content = "/etc/passwd", .unix_mode = 0120777}}),
       "the update package's lib/tolm/link is not a plain file"},
  };
  for (const auto& c : cases) {
    auto files = read_package(c.package, program);
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().display(), c.error) << c.name;
  }

  // Folders are implied by their files; set-id bits and others' write bits (libzip's default
  // 0666) are not taken from a package.
  auto files =
      read_package(package({{.name = "lib/", .content = ""},
                            {.name = "lib/tolm/helper", .content = "h", .unix_mode = 0106755},
                            {.name = "share/doc", .content = "d"}}),
                   program);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::pair<std::string, unsigned>> got;
  for (const auto& f : *files) got.emplace_back(f.path, f.mode);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned>>{
                     {"bin/tolm", 0755}, {"lib/tolm/helper", 0755}, {"share/doc", 0644}}));
}

// A few bytes of header may claim any size: what an entry holds is read as it comes, so a claim
// of 900 MiB costs nothing (checked under a memory limit well below it) and fails the read.
TEST(ReadPackageTest, AnEntryThatClaimsMoreThanItHoldsCostsNothing) {
  std::string package =
      test::zip_bytes({{.name = "bin/tolm", .content = "p", .stored = true, .unix_mode = 0100755}});
  const auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) package[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
  };
  constexpr std::uint32_t kClaim = 900u << 20;
  le32(22, kClaim);  // the local header's size
  const std::size_t central = package.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  le32(central + 24, kClaim);
  const auto read_under_a_limit = [&] {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (256u << 20);
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    auto files = read_package(package, "bin/tolm");
    std::exit(!files && files.error().display() == "the update package's bin/tolm cannot be read"
                  ? 0
                  : 1);
  };
  EXPECT_EXIT(read_under_a_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolm::shell::updater

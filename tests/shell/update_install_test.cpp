#include "shell/update_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/update_journal.h"
#include "tests/shell/release_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/documents/documents.h"
#include "tests/support/temp_dir.h"

namespace tolm::shell::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

  // The install once kNew is in: the program's path in its desktop entry, the new record, and
  // the folders the update made beside those the install rules made.
  Tree new_tree() const {
    Tree expected = kNew;
    expected["share/applications/software.tolm.app.desktop"].content =
        "[Desktop Entry]\nExec=" + (prefix() / "bin/tolm").string() + "\n";
    expected[std::string(kInstallRecord)] = {test::install_record(prefix(), kNew)};
    std::string folders;
    for (const char* folder : {"lib/tolm/web-extensions", "share/man", "share/man/man1"})
      folders += (prefix() / folder).string() + "\n";
    expected[std::string(kFolderRecord)] = {folders};
    return expected;
  }

  // The update as the updater runs it, in a process of its own that kills itself at `kill_at`
  // ("renaming 2"); its exit status.
  int run_update(const std::string& kill_at = "") {
    const fs::path package = dir_.path() / "update.zip";
    test::write_file(package, test::package_of(kNew));
    std::vector<std::string> argv = {TOLM_UPDATE_KILL_PROBE, (prefix() / "bin/tolm").string(),
                                     package.string()};
    if (!kill_at.empty()) {
      argv.push_back(kill_at.substr(0, kill_at.find(' ')));
      argv.push_back(kill_at.substr(kill_at.find(' ') + 1));
    }
    auto r = test::run_command(argv, dir_.path() / "probe.out", {}, 120s);
    if (r.status != 0 && r.status != 128 + SIGKILL) ADD_FAILURE() << r.output;
    return r.status;
  }

  test::TempDir dir_;
};

TEST_F(InstallReleaseTest, PutsEveryFileOfTheNewReleaseInPlaceAndDropsTheOldOnes) {
  auto install = find_install(prefix() / "bin/tolm");
  ASSERT_TRUE(install) << install.error();
  EXPECT_EQ(install->prefix, prefix());
  EXPECT_EQ(install->program, "bin/tolm");
  ASSERT_TRUE(install_release(*install, release(kNew)));

  // Nothing else: no file of the old release, nothing written beside or kept aside, no journal.
  EXPECT_EQ(test::read_tree(prefix()), new_tree());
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

// An update killed (as by kill -9) while it writes the new files beside their places, while it
// renames them in, and once they all are in: it leaves files behind, and the next start or the
// next update leaves exactly one release's files and nothing hidden. Before the last rename the
// old release is put back; after it, the update is finished.
TEST_F(InstallReleaseTest, AnUpdateKilledOnTheWayIsFinishedOrTakenBackByTheNextStartOrUpdate) {
  const Tree old_tree = test::read_tree(prefix());
  // kNew's five files and the record go in one by one, the program last (rename 5).
  struct Case {
    std::string kill_at;
    bool finished;  // what the next start makes of it
  };
  const std::vector<Case> cases = {
      {"staged 0", false},   {"staged 4", false},  {"renaming 0", false}, {"renaming 3", false},
      {"renaming 5", false}, {"renaming 6", true}, {"finishing 0", true},
  };
  for (const auto& c : cases) {
    for (const bool next_is_update : {false, true}) {
      SCOPED_TRACE(c.kill_at + (next_is_update ? ", then an update" : ", then a start"));
      fs::remove_all(prefix());
      test::install_tree(prefix(), kOld);
      ASSERT_EQ(run_update(c.kill_at), 128 + SIGKILL);
      const Tree left = test::read_tree(prefix());
      EXPECT_TRUE(left.contains(std::string(kUpdateJournal)));
      EXPECT_NE(left, old_tree);
      if (next_is_update) {
        ASSERT_EQ(run_update(), 0);
        EXPECT_EQ(test::read_tree(prefix()), new_tree());
        continue;
      }
      auto said = recover_update(prefix() / "bin/tolm");
      ASSERT_TRUE(said) << said.error();
      EXPECT_EQ(*said, c.finished ? "finished an update that was interrupted"
                                  : "took back an update that was interrupted");
      EXPECT_EQ(test::read_tree(prefix()), c.finished ? new_tree() : old_tree);
      if (!c.finished) {
        EXPECT_FALSE(fs::exists(prefix() / "lib/tolm/web-extensions"));
      }
      // Nothing more to do at the start after.
      EXPECT_EQ(recover_update(prefix() / "bin/tolm"), std::nullopt);
    }
  }
}

// An update killed while it renames its files in, or once they all are in, and then an install
// of a newer release over it (the install rules write the files in place): the next start leaves
// the newer release's files, and only what the update left hidden goes. Taken back or finished,
// the update would put the older release's files over the install's.
TEST_F(InstallReleaseTest, AnInstallOverAnInterruptedUpdateStaysAtTheNextStart) {
  const Tree newer = {
      {"bin/tolm", {"newer program", 0755}},
      {"lib/tolm/tolm-pdf-text", {"newer reader", 0755}},
      {"lib/tolm/web-extensions/tolm_request_filter.so", {"newer filter", 0644}},
      {"share/applications/software.tolm.app.desktop", {"[Desktop Entry]\nExec=newer\n"}},
      {"share/man/man1/tolm.1.gz", {"newer manual"}},
  };
  for (const char* kill_at : {"renaming 3", "renaming 5", "renaming 6", "finishing 0"}) {
    SCOPED_TRACE(kill_at);
    fs::remove_all(prefix());
    test::install_tree(prefix(), kOld);
    ASSERT_EQ(run_update(kill_at), 128 + SIGKILL);
    test::install_tree(prefix(), newer);
    Tree installed;
    for (const auto& [path, file] : test::read_tree(prefix()))
      if (!fs::path(path).filename().string().starts_with('.') && path != kUpdateJournal)
        installed[path] = file;
    ASSERT_EQ(installed.at("bin/tolm").content, "newer program");

    EXPECT_EQ(recover_update(prefix() / "bin/tolm"),
              "dropped an interrupted update that an install came over");
    EXPECT_EQ(test::read_tree(prefix()), installed);
    EXPECT_EQ(recover_update(prefix() / "bin/tolm"), std::nullopt);
  }
}

// What an update of the release before left hidden beside the install's files (it kept no
// journal) goes at the next start; a hidden file of someone else's does not.
TEST_F(InstallReleaseTest, TheNextStartRemovesWhatAnEarlierUpdateLeftHidden) {
  const Tree old_tree = test::read_tree(prefix());
  for (const char* hidden :
       {"bin/.tolm.old-0123456789abcdef", "lib/tolm/.tolm-pdf-text.tmp1234567",
        "share/doc/tolm/.dropped.new-fedcba9876543210", "lib/tolm/.installed-files.tmp42"})
    test::write_file(prefix() / hidden, "left by an update");
  test::write_file(prefix() / "bin/.profile", "the user's own");
  test::write_file(prefix() / "bin/.other.old-0123456789abcdef", "beside no file of ours");
  EXPECT_EQ(recover_update(prefix() / "bin/tolm"), "removed files that an update left behind");
  Tree expected = old_tree;
  expected["bin/.profile"] = {"the user's own"};
  expected["bin/.other.old-0123456789abcdef"] = {"beside no file of ours"};
  EXPECT_EQ(test::read_tree(prefix()), expected);
  // A copy that no install rules put down has nothing to recover.
  EXPECT_EQ(recover_update(dir_.path() / "tolm"), std::nullopt);
}

// The uninstall takes away what an interrupted update left, with the install.
TEST_F(InstallReleaseTest, TheUninstallRemovesWhatAnInterruptedUpdateLeft) {
  const char* source = std::getenv("TOLM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const char* kill_at : {"staged 3", "renaming 3", "finishing 0"}) {
    SCOPED_TRACE(kill_at);
    fs::remove_all(prefix());
    test::install_tree(prefix(), kOld);
    ASSERT_EQ(run_update(kill_at), 128 + SIGKILL);
    auto removed =
        test::run_command({std::string(source) + "/scripts/uninstall", prefix().string()},
                          dir_.path() / "out", {}, 60s);
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(test::read_tree(prefix()), Tree{}) << removed.output;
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

/*
 * Checks where the program keeps its data, cache and downloads by setting HOME, the XDG variables
 * and user-dirs.dirs under a temporary folder. Also checks the permission bits that private
 * folders and atomic file writes leave on disk. Each test sets only the variables it needs,
 * through test::ScopedEnv or test::TempHome, and reads modes back with stat.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace tolm::paths {
namespace {

namespace fs = std::filesystem;

TEST(AppData, FromXdgDataHomeOrHomeElseUnknown) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  // XDG_DATA_HOME wins over HOME, and both the current and the former data folder names are placed
  // under it.
  EXPECT_EQ(*app_data_dir(), dir.path() / "data" / "software.tolm.app");
  EXPECT_EQ(*former_app_data_dir(), dir.path() / "data" / "dev.tavik.app");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(*app_data_dir(), dir.path() / ".local/share/software.tolm.app");
  env.unset("HOME");
  // With neither variable set, the result is an error whose text is "unknown path".
  ASSERT_FALSE(app_data_dir());
  EXPECT_EQ(app_data_dir().error().display(), "unknown path");
}

TEST(AppData, ExistingFolderIsMadePrivate) {
  test::TempDir dir;
  // With umask 022, mkdir gives 0755, so the migrated folder starts readable by others. The call
  // must tighten an existing folder, not only set the mode on new ones.
  auto old = ::umask(022);
  const fs::path made = dir.path() / "a" / "new";
  const fs::path migrated = dir.path() / "migrated";
  ::mkdir(migrated.c_str(), 0755);
  ::umask(old);
  for (const auto& p : {made, migrated}) {
    ASSERT_TRUE(create_owned_private_dir(p)) << p;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  test::write_file(dir.path() / "file", "x");
  // A regular file at the path is refused instead of being treated as a folder.
  EXPECT_FALSE(create_owned_private_dir(dir.path() / "file"));
}

TEST(Cache, FromXdgCacheHomeOrHomeElseUnknown) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.set("XDG_CACHE_HOME", (dir.path() / "c").string());
  EXPECT_EQ(*cache_home(), dir.path() / "c");
  // A relative XDG_CACHE_HOME is ignored and the HOME fallback is used, just as when it is unset.
  env.set("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(*cache_home(), dir.path() / ".cache");
  env.unset("XDG_CACHE_HOME");
  EXPECT_EQ(*cache_home(), dir.path() / ".cache");
  env.unset("HOME");
  EXPECT_FALSE(cache_home());
}

TEST(Downloads, UserDirsThenHomeDownloadsThenNone) {
  test::TempHome home;
  // With no Downloads folder and no user-dirs file there is no answer.
  EXPECT_EQ(downloads_dir(), std::nullopt);
  fs::create_directories(home.home() / "Downloads");
  EXPECT_EQ(downloads_dir(), home.home() / "Downloads");
  fs::create_directories(home.home() / "Tel");
  // An XDG_DOWNLOAD_DIR entry that names an existing folder, with $HOME expanded, wins over
  // ~/Downloads.
  test::write_file(home.home() / ".config/user-dirs.dirs",
                   "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Tel\"\n");
  EXPECT_EQ(downloads_dir(), home.home() / "Tel");
  // An entry that points at HOME itself is passed over for ~/Downloads.
  test::write_file(home.home() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(downloads_dir(), home.home() / "Downloads");
}

TEST(Files, AtomicWriteReplacesWholeWithPrivateMode) {
  test::TempDir dir;
  auto file = dir.path() / "sub" / "f.json";
  ASSERT_TRUE(create_private_dir(file.parent_path()));
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(write_file_atomic(file, "first version, long"));
  // The second, shorter write must leave no tail of the first one, and the file must end with mode
  // 0600.
  ASSERT_TRUE(write_file_atomic(file, "second"));
  EXPECT_EQ(read_file(file), "second");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // A write into a folder that does not exist fails instead of creating it, and nothing can be
  // read back.
  EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "f", "x"));
  EXPECT_EQ(read_file(dir.path() / "missing" / "f"), std::nullopt);
}

// A read that fails after the file opened (a folder here; a /proc file of a process that ended in
// between, when the program walks /proc before a restart) is nothing, not an exception.
TEST(Files, AReadThatFailsAfterTheOpenIsNothing) {
  test::TempDir dir;
  EXPECT_EQ(read_file(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace tolm::paths

#include "shell/web_extensions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/release.h"
#include "tests/support/release_mark.h"
#include "tests/support/temp_dir.h"

namespace tolm::shell {
namespace {

namespace fs = std::filesystem;

// The request filter is loaded into every web process: only the one built with this release.
TEST(WebExtensionsDir, FindsTheFilterOfThisReleaseOnly) {
  test::TempDir dir;
  const fs::path built = fs::path(TOLM_WEB_EXTENSIONS_DIR) / kRequestFilterName;
  // Beside the program in the build tree; where the install rules put it.
  const fs::path build_tree = dir.path() / "build";
  const fs::path prefix = dir.path() / "prefix";
  fs::create_directories(build_tree / "web-extensions");
  fs::copy_file(built, build_tree / "web-extensions" / kRequestFilterName);
  fs::create_directories(prefix / "lib/tolm/web-extensions");
  fs::create_directories(prefix / "bin");
  const std::string other = test::other_release();
  test::copy_as_release(built, prefix / "lib/tolm/web-extensions" / kRequestFilterName, other);
  const fs::path given = dir.path() / "given";
  fs::create_directories(given);
  test::write_file(given / kRequestFilterName, "not a library of ours");

  struct Case {
    fs::path given;
    fs::path executable;
    std::string found_or_error;
  };
  const std::vector<Case> cases = {
      {{}, build_tree / "tolm", (build_tree / "web-extensions").string()},
      {{},
       prefix / "bin/tolm",
       "the web request filter " +
           (prefix / "lib/tolm/web-extensions" / kRequestFilterName).string() + " is from Tolm " +
           other + ", not " + test::build_version() + "; install Tolm again"},
      {given, build_tree / "tolm",
       "the web request filter " + (given / kRequestFilterName).string() + " is not from Tolm " +
           test::build_version() + "; install Tolm again"},
      {{}, dir.path() / "elsewhere/tolm", "web request filter not found"},
  };
  for (const auto& c : cases) {
    auto found = web_extensions_dir(c.given, c.executable);
    EXPECT_EQ(found ? found->string() : found.error().display(), c.found_or_error) << c.executable;
  }
}

// The web processes load a copy of the filter made at start: an update that replaces the filter
// afterwards (a new file renamed over it) leaves the copy as it was, and a web process started
// later loads the filter of the running program's release. A filter of another release is not
// copied.
TEST(WebExtensionsCopy, KeepsTheFilterOfTheStart) {
  test::TempDir dir;
  const fs::path built = fs::path(TOLM_WEB_EXTENSIONS_DIR) / kRequestFilterName;
  const fs::path installed = dir.path() / "lib/tolm/web-extensions";
  const fs::path private_dir = dir.path() / "run";
  fs::create_directories(installed);
  fs::create_directories(private_dir);
  fs::copy_file(built, installed / kRequestFilterName);

  auto copy = copy_web_extensions(installed, private_dir);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, private_dir / "request-filter");
  // The update, after the program started.
  test::copy_as_release(built, installed / ".new", test::other_release());
  fs::rename(installed / ".new", installed / kRequestFilterName);
  EXPECT_EQ(release::of_file(*copy / kRequestFilterName), std::string(release::current()));
  EXPECT_EQ(paths::read_file(*copy / kRequestFilterName).value_or(""),
            paths::read_file(built).value_or("-"));
  EXPECT_EQ(fs::status(*copy).permissions(), fs::perms::owner_all);

  // Started again with the new release's filter in place while the old program runs on.
  auto again = copy_web_extensions(installed, private_dir);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "the web request filter " +
                                         (installed / kRequestFilterName).string() +
                                         " is from Tolm " + test::other_release() + ", not " +
                                         test::build_version() + "; install Tolm again");
  EXPECT_EQ(release::of_file(*copy / kRequestFilterName), std::string(release::current()));
}

}  // namespace
}  // namespace tolm::shell

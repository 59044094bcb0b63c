#include "shell/web_extensions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tolm::shell

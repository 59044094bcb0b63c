#include "solve/toolchain.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace tolm::solve {
namespace {

namespace fs = std::filesystem;

// A version manager's shim: a script that stands for the interpreter and notes every call.
class Shim {
 public:
  Shim() {
    test::write_file(dir_.path() / "python3",
                     "#!/bin/sh\necho \"$1\" >> '" + log().string() +
                         "'\ncase \"$1\" in\n  --version) echo Python 3.11.2 ;;\n"
                         "  -c) printf '/usr/bin/python3\\n/usr\\n/usr\\n/usr\\n/usr\\n' ;;\n"
                         "esac\n");
    fs::permissions(dir_.path() / "python3", fs::perms(0755));
  }
  fs::path folder() const { return dir_.path(); }
  fs::path log() const { return dir_.path() / "calls"; }
  std::string calls() const {
    std::ifstream in(log());
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  test::TempDir dir_;
};

TEST(Toolchain, ProbesAShimOncePerPath) {
  constexpr std::array<std::string_view, 3> kPythons = {"py", "python3", "python"};
  Shim first, second;
  test::ScopedEnv env;
  const auto verify_twice = [&] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(first_runnable_tool(kPythons), "python3");
      EXPECT_EQ(resolve_python("python3").program, "/usr/bin/python3");
    }
  };
  env.set("PATH", first.folder().string());
  verify_twice();
  EXPECT_EQ(first.calls(), "--version\n-c\n");

  // Another PATH is another answer; the first one is still known.
  env.set("PATH", second.folder().string());
  verify_twice();
  env.set("PATH", first.folder().string());
  verify_twice();
  EXPECT_EQ(first.calls(), "--version\n-c\n");
  EXPECT_EQ(second.calls(), "--version\n-c\n");

  // Nothing found is not kept: a tool installed later is found.
  test::TempDir empty;
  env.set("PATH", empty.path().string());
  EXPECT_EQ(first_runnable_tool(kPythons), std::nullopt);
  fs::copy_file(first.folder() / "python3", empty.path() / "python3");
  EXPECT_EQ(first_runnable_tool(kPythons), "python3");
}

}  // namespace
}  // namespace tolm::solve

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/sandbox.h"
#include "solve/verifier.h"
#include "tests/support/temp_dir.h"

// Without bubblewrap the code still runs with its limits, in a session of its own, and the
// report says it ran unsandboxed.
namespace tolm::solve {
namespace {

namespace fs = std::filesystem;

class Fallback : public ::testing::Test {
 protected:
  void SetUp() override {
    // A PATH with the toolchains but no bubblewrap, set before anything probes for it.
    fs::create_symlink("/usr/bin/python3", bin_.path() / "python3");
    // Root hands the code to another user, who must reach the interpreter and the work folder.
    fs::permissions(bin_.path(), fs::perms(0755));
    fs::permissions(tmp_.path(), fs::perms(0755));
    env_.set("PATH", bin_.path().string());
    env_.set("TMPDIR", tmp_.path().string());
    ASSERT_FALSE(sandbox::sandbox_usable());
  }
  void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp_.path())); }

  test::TempDir bin_, tmp_;
  test::ScopedEnv env_;
};

TEST_F(Fallback, RunsAndSaysSo) {
  auto r =
      run_verification({"print(int(input())*2)", "python", {{"2\n", "4\n"}, {"3", "7"}}, false});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->passed, 1u);
  EXPECT_EQ(r->note, "sample 2 wrong output (" + std::string(kUnsandboxed) + ")");
  EXPECT_EQ(r->fail_got, "6\n");

  auto ok = run_verification({"print(1)", "python", {{"", "1"}}, false});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->passed, 1u);
  EXPECT_EQ(ok->note, kUnsandboxed);
}

TEST_F(Fallback, AsRootTheProcessLimitHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the code to a user of its own";
  auto r =
      run_verification({"import os, time\nn = 0\ntry:\n  while n < 64:\n    if os.fork() == 0:\n"
                        "      time.sleep(1); os._exit(0)\n    n += 1\n  print('unbounded')\n"
                        "except OSError:\n  print('contained')",
                        "python",
                        {{"", "contained"}},
                        false});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->passed, 1u) << r->fail_got;
}

}  // namespace
}  // namespace tolm::solve

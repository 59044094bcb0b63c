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

// The run's own user makes the count hold for orphans too, which leave the run's tree here;
// threads count apart.
TEST_F(Fallback, AsRootTheProcessLimitHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the code to a user of its own";
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"children", R"(import os, time
n = 0
try:
  while n < 64:
    if os.fork() == 0:
      time.sleep(1); os._exit(0)
    n += 1
  print('unbounded')
except OSError:
  print('contained')
)"},
      {"orphans", R"(import os, time
n = 0
while n < 64:
  pid = os.fork()
  if pid == 0:
    try:
      if os.fork() == 0:
        time.sleep(2); os._exit(0)
      os._exit(0)
    except OSError:
      os._exit(1)
  if os.waitpid(pid, 0)[1] != 0:
    break
  n += 1
print('contained' if n < 64 else 'unbounded')
)"},
      {"threads", R"(import threading
all_in = threading.Barrier(16, timeout=10)
threads = [threading.Thread(target=all_in.wait) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print('contained')
)"},
  };
  for (const auto& c : cases) {
    auto r = run_verification({c.code, "python", {{"", "contained"}}, false});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->passed, 1u) << c.name << ": " << r->note << " " << r->fail_got;
  }
}

}  // namespace
}  // namespace tolm::solve

#include "solve/verifier.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "solve/memory_scope.h"
#include "tests/support/temp_dir.h"

// Real python3 and g++, each run inside the sandbox.
namespace tolm::solve {
namespace {

namespace fs = std::filesystem;

using Samples = std::vector<std::pair<std::string, std::string>>;

// Work folders go to a temporary folder of the test's own, so that what they leave is seen.
class Verifier : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TMPDIR", tmp_.path().string()); }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "a work folder was left behind";
    EXPECT_FALSE(still_running()) << "a process of the run is still alive";
  }

  VerifyReport verify(std::string code, std::string lang, Samples samples, bool loose = false) {
    auto r = run_verification({std::move(code), std::move(lang), std::move(samples), loose});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(VerifyReport{});
  }

  // Any process whose command line names our temporary folder.
  bool still_running() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      // A process that ends while it is read fails the read: nothing of it is left.
      const std::string cmdline = paths::read_file(entry.path() / "cmdline").value_or("");
      if (cmdline.find(tmp_.path().string()) != std::string::npos) return true;
    }
    return false;
  }

  test::TempDir tmp_;
  test::ScopedEnv env_;
};

TEST_F(Verifier, PythonWrongOutputReportsTheFirstFailure) {
  auto r = verify("print(int(input())*2)", "python", {{"2\n", "4\n"}, {"3", "7"}});
  EXPECT_EQ(json::dump_compact(to_json(r)),
            R"({"passed":1,"total":2,"note":"sample 2 wrong output","fail_input":"3",)"
            R"("fail_expected":"7","fail_got":"6\n"})");
}

TEST_F(Verifier, PythonRunFailures) {
  struct Case {
    const char* code;
    Samples samples;
    const char* note;
    std::uint64_t passed;
  };
  const Case cases[] = {
      {"print('nope'); raise SystemExit(3)",
       {{"", "nope"}},
       "sample 1: crashed (non-zero exit)",
       0},
      // Later failures leave the first one alone, and passing samples still count.
      {"import sys\nv = sys.stdin.read()\nif v == 'loop':\n  while True: pass\nprint(v)",
       {{"a", "b"}, {"loop", "x"}, {"c", "c"}},
       "sample 1 wrong output",
       1},
      {"import sys\nsys.stdout.buffer.write(b'\\xff\\xfe')", {{"", ""}}, "", 1},
      // A flood of output is stopped at the cap and said to be one, not a time-out.
      {"import sys\nwhile True: sys.stdout.write('x' * 65536)",
       {{"", "x"}},
       "sample 1: output over 64 MiB",
       0},
      {"print('x' * 5000)", {{"", std::string(5000, 'y')}}, "sample 1 wrong output", 0},
  };
  for (const auto& c : cases) {
    auto r = verify(c.code, "python", c.samples);
    EXPECT_EQ(r.note, c.note) << c.code;
    EXPECT_EQ(r.passed, c.passed) << c.code;
    EXPECT_EQ(r.total, c.samples.size());
  }
  auto cut = verify("print('x' * 5000)", "python", {{"", std::string(5000, 'y')}});
  EXPECT_EQ(cut.fail_expected, std::string(2000, 'y'));
  EXPECT_EQ(cut.fail_got, std::string(2000, 'x'));
}

TEST_F(Verifier, AnEndlessLoopTimesOutAndLeavesNothing) {
  auto r = verify("while True: pass", "python", {{"", ""}, {"", "x"}});
  EXPECT_EQ(r.note, "sample 1: timed out");
  EXPECT_EQ(r.passed, 0u);
  EXPECT_EQ(r.fail_got, "");
}

TEST_F(Verifier, CppBuildsRunsAndRefuses) {
  const char* good =
      "#include <bits/stdc++.h>\nint main(){long a,b;std::cin>>a>>b;std::cout<<a+b<<\"\\n\";}\n";
  auto r = verify(good, "cpp", {{"1 2", "3"}, {"5 5\n", "10\n"}});
  EXPECT_EQ(r, (VerifyReport{2, 2, {}, {}, {}, {}}));

  auto empty = verify(good, "cpp", {});
  EXPECT_EQ(empty, (VerifyReport{0, 0, {}, {}, {}, {}}));

  auto broken = verify("int main() { return undefined_name; }\n", "cpp", {{"", ""}});
  EXPECT_TRUE(broken.note.starts_with("compile error: ")) << broken.note;
  EXPECT_NE(broken.note.find("error"), std::string::npos);
  EXPECT_LE(text::char_count(broken.note), std::string("compile error: ").size() + 120);
  EXPECT_EQ(broken.passed, 0u);
  EXPECT_EQ(broken.total, 1u);

  auto refused = verify("#include \"../x.h\"\nint main(){}\n", "cpp", {{"", ""}});
  EXPECT_EQ(refused.note, kRefusedInclude);

  // Only exactly "python" takes the Python path.
  auto capital = verify("print(1)", "Python", {{"", "1"}});
  EXPECT_TRUE(capital.note.starts_with("compile error: ")) << capital.note;
}

class Sandboxed : public Verifier {
 protected:
  void SetUp() override {
    if (!sandbox::sandbox_usable()) GTEST_SKIP() << "bubblewrap cannot start here";
    Verifier::SetUp();
  }
};

TEST_F(Sandboxed, NoNetworkNoUserFilesNoForkBomb) {
  // A listener the code would reach if it had the network.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  auto net = verify("import socket\ntry:\n  socket.create_connection(('127.0.0.1', " +
                        std::to_string(port) +
                        "), timeout=2)\n  print('reached')\nexcept OSError:\n  print('blocked')",
                    "python", {{"", "blocked"}});
  ::close(listener);
  EXPECT_EQ(net.note, "") << net.fail_got;

  test::TempHome home;
  test::write_file(home.home() / "secret.txt", "the user's data");
  auto files = verify("try:\n  print(open('" + (home.home() / "secret.txt").string() +
                          "').read())\nexcept OSError:\n  print('hidden')",
                      "python", {{"", "hidden"}});
  EXPECT_EQ(files.note, "") << files.fail_got;

  auto bomb = verify(
      "import os, time\nn = 0\ntry:\n  while n < 64:\n    if os.fork() == 0:\n"
      "      time.sleep(5); os._exit(0)\n    n += 1\n  print('unbounded')\n"
      "except OSError:\n  print('contained')",
      "python", {{"", "contained"}});
  EXPECT_EQ(bomb.note, "") << bomb.fail_got;
}

// Verifications started together: their runs take turns, so what they hold at most is what one
// run can hold. Each program says when it ran (its output is the wrong one and so comes back).
TEST_F(Sandboxed, ConcurrentVerificationsRunOneAtATime) {
  constexpr int kVerifications = 3;
  std::array<VerifyReport, kVerifications> reports;
  std::vector<std::thread> threads;
  for (int i = 0; i < kVerifications; ++i)
    threads.emplace_back([&, i] {
      reports[std::size_t(i)] =
          verify("import time\nstart = time.time()\ntime.sleep(0.5)\nprint(start, time.time())",
                 "python", {{"", "x"}});
    });
  for (auto& t : threads) t.join();
  std::vector<std::pair<double, double>> runs;
  for (const auto& r : reports) {
    ASSERT_EQ(r.note, "sample 1 wrong output") << r.note;
    double start = 0, end = 0;
    ASSERT_EQ(std::sscanf(r.fail_got.c_str(), "%lf %lf", &start, &end), 2) << r.fail_got;
    runs.emplace_back(start, end);
  }
  std::ranges::sort(runs);
  for (std::size_t i = 1; i < runs.size(); ++i)
    EXPECT_GE(runs[i].first, runs[i - 1].second) << "two runs overlapped";
}

// Memory that the per-process data limit does not count: a shared mapping, and files in the
// sandbox's own folders, which live in memory. Each ends the run; on the host nothing is left.
TEST_F(Sandboxed, MemoryBeyondTheDataLimitEndsTheRun) {
  struct Case {
    const char* name;
    std::string code;
  };
  std::vector<Case> cases = {
      {"a shared mapping larger than the address space",
       "import mmap\nm = mmap.mmap(-1, 3 << 30, flags=mmap.MAP_SHARED)\nm[0] = 1\nprint('mapped')"},
  };
  // Files of 16 MiB up to twice the size of /tmp, and in the tmpfs that hides the home folder.
  const auto fill = [](const std::string& folder) {
    return "import os\nfor i in range(32):\n  with open(os.path.join('" + folder +
           "', 'f%d' % i), 'wb') as f:\n    f.write(b'x' * (16 << 20))\nprint('stored')";
  };
  cases.push_back({"files in /tmp", fill("/tmp")});
  const char* home = std::getenv("HOME");
  if (home && *home == '/' && !fs::path(home).lexically_normal().string().starts_with("/tmp") &&
      !fs::path(home).lexically_normal().string().starts_with("/usr"))
    cases.push_back({"files in the hidden home folder", fill(home)});
  for (const auto& c : cases) {
    auto r = verify(c.code, "python", {{"", "x"}});
    EXPECT_EQ(r.note, "sample 1: crashed (non-zero exit)") << c.name << ": " << r.fail_got;
  }
}

// All processes of a run together, where the service manager makes each run a memory cgroup.
TEST_F(Sandboxed, TheRunAsAWholeHasAMemoryLimit) {
  if (!run_memory_scope()) GTEST_SKIP() << "no service manager delegates a memory cgroup here";
  // Three processes, each within its own limits, holding their memory at the same time.
  auto r = verify(
      "import os, sys\n"
      "go_r, go_w = os.pipe()\n"
      "ready_r, ready_w = os.pipe()\n"
      "kids = []\n"
      "for _ in range(3):\n"
      "  pid = os.fork()\n"
      "  if pid == 0:\n"
      "    os.close(go_w)\n"
      "    b = bytearray(900 << 20)\n"
      "    os.write(ready_w, b'.')\n"
      "    os.read(go_r, 1)\n"
      "    os._exit(0)\n"
      "  kids.append(pid)\n"
      "os.close(ready_w)\n"
      "held = len(os.read(ready_r, 1) + os.read(ready_r, 1) + os.read(ready_r, 1)) == 3\n"
      "os.close(go_w)\n"
      "held = all(os.waitpid(p, 0)[1] == 0 for p in kids) and held\n"
      "print('held')\n"
      "sys.exit(0 if held else 1)",
      "python", {{"", "x"}});
  EXPECT_TRUE(r.note == "sample 1: crashed (non-zero exit)" || r.note == "sample 1: timed out")
      << r.note << " " << r.fail_got;
}

}  // namespace
}  // namespace tolm::solve

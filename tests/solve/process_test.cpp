#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process_run.h"
#include "solve/syscall_filter.h"
#include "tests/support/temp_dir.h"

namespace tolm::solve {
namespace {

using namespace std::chrono_literals;

process::ProcessSpec shell(const std::string& script) {
  process::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  return spec;
}

TEST(Process, LargeInputAndOutputFlowTogether) {
  // Both far beyond a pipe's capacity: feeding and draining must not wait on each other.
  process::ProcessSpec spec = shell("cat; echo err >&2");
  spec.input = std::string(8 << 20, 'x');
  spec.capture_stderr = true;
  auto r = process::run_process(spec);
  ASSERT_EQ(r.end, process::ProcessResult::End::Exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), std::size_t(8) << 20);
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, InputIsNotWaitedOnByAProgramThatLeaves) {
  process::ProcessSpec spec = shell("echo gone; exit 3");
  spec.input = std::string(4 << 20, 'x');
  auto r = process::run_process(spec);
  ASSERT_EQ(r.end, process::ProcessResult::End::Exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "gone\n");
}

TEST(Process, TimeLimitAndOutputCapEndTheRunAndItsChildren) {
  test::TempDir dir;
  const auto marker = dir.path() / "alive";
  // A background child that would outlive its parent; it must go with the run.
  process::ProcessSpec spec = shell("(sleep 2; touch '" + marker.string() + "') & sleep 30");
  spec.time_limit = 300ms;
  auto r = process::run_process(spec);
  EXPECT_EQ(r.end, process::ProcessResult::End::TimedOut);

  // A flood of output is its own outcome, whether or not the program would have ended.
  process::ProcessSpec chatty = shell("yes");
  chatty.output_cap = 1 << 20;
  EXPECT_EQ(process::run_process(chatty).end, process::ProcessResult::End::OutputOverflow);
  process::ProcessSpec burst = shell("head -c 2000000 /dev/zero; head -c 2000000 /dev/zero >&2");
  burst.capture_stderr = true;
  burst.output_cap = 3 << 20;
  EXPECT_EQ(process::run_process(burst).end, process::ProcessResult::End::OutputOverflow);

  process::ProcessSpec done = shell("(sleep 2; touch '" + marker.string() + "') & echo ok");
  auto d = process::run_process(done);
  EXPECT_EQ(d.end, process::ProcessResult::End::Exited);
  EXPECT_EQ(d.out, "ok\n");

  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The most resident memory this process has had since `reset_peak_resident`, in bytes.
std::size_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Output is held as it comes, so a flood must not cost more than the cap, and long output must
// come back whole and in order.
TEST(Process, AFloodHoldsNoMoreThanTheCapAndLongOutputComesBackWhole) {
  reset_peak_resident();
  const std::size_t before = peak_resident();
  ASSERT_GT(before, 0u);
  EXPECT_EQ(process::run_process(shell("yes")).end, process::ProcessResult::End::OutputOverflow);
  EXPECT_LT(peak_resident() - before, process::kOutputCap + process::kOutputCap / 4);

  auto counted = process::run_process(shell("seq 1 3000000"));
  ASSERT_EQ(counted.end, process::ProcessResult::End::Exited);
  std::string expected;
  for (int i = 1; i <= 3000000; ++i) expected += std::to_string(i) + '\n';
  EXPECT_EQ(counted.out.size(), expected.size());
  EXPECT_TRUE(counted.out == expected) << "the output came back out of order";
}

TEST(Process, ExtraPipesAndTheStartStep) {
  // Descriptor 3 holds data written beforehand; 4 and 5 are served by the start step while the
  // program runs.
  process::ProcessSpec spec = shell("cat <&3; read line <&5; echo \"got $line\" >&4");
  spec.pipes = {{.to_child = true, .data = "filter"},
                {.to_child = false, .data = {}},
                {.to_child = true, .data = {}}};
  std::string heard;
  spec.started = [&](pid_t, process::PipeEnds ends, auto) -> std::optional<std::string> {
    EXPECT_EQ(ends[0], -1);
    if (::write(ends[2], "hello\n", 6) != 6) return "write failed";
    char buf[64];
    ssize_t n;
    while (!heard.ends_with('\n') && (n = ::read(ends[1], buf, sizeof buf)) > 0)
      heard.append(buf, std::size_t(n));
    return std::nullopt;
  };
  auto r = process::run_process(spec);
  ASSERT_EQ(r.end, process::ProcessResult::End::Exited) << r.error;
  EXPECT_EQ(r.out, "filter");
  EXPECT_EQ(heard, "got hello\n");

  // A refusal of the start step ends the run there, the program with it.
  process::ProcessSpec refused = shell("sleep 30");
  refused.started = [](pid_t, process::PipeEnds, auto) -> std::optional<std::string> {
    return "not now";
  };
  auto f = process::run_process(refused);
  EXPECT_EQ(f.end, process::ProcessResult::End::SpawnFailed);
  EXPECT_EQ(f.error, "not now");
}

// Each call made by a real program under the run's filter: refused with an error the program
// can handle, or allowed.
TEST(Process, SystemCallFilter) {
  const auto python = process::find_on_path("python3");
  if (!python) GTEST_SKIP() << "no python3";
  struct Case {
    const char* call;
    const char* outcome;
  };
  const Case cases[] = {
      {"os.memfd_create('x')", "ENOSYS"},
      {"libc.shmget(0, 1 << 20, 0o1600)", "ENOSYS"},
      {"libc.msgget(0, 0o1600)", "ENOSYS"},
      {"libc.syscall(425, 1, ctypes.create_string_buffer(120))", "ENOSYS"},  // io_uring_setup
      {"libc.unshare(0x10000000)", "EPERM"},                                 // a user namespace
      {"socket.socket(socket.AF_INET)", "EAFNOSUPPORT"},
      {"socket.socket(socket.AF_INET6)", "EAFNOSUPPORT"},
      {"socket.socketpair()", "allowed"},
      {"socket.socketpair()[0].setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)", "EPERM"},
      {"socket.socketpair()[0].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)", "EPERM"},
      {"socket.socketpair()[0].setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)", "allowed"},
      {"fcntl.fcntl(os.pipe()[1], 1031, 1 << 20)", "EPERM"},  // F_SETPIPE_SZ
      {"fcntl.fcntl(os.pipe()[1], fcntl.F_GETFL)", "allowed"},
      // Threads start through clone once clone3 is refused.
      {"[t.start() or t.join() for t in [threading.Thread(target=int)]]", "allowed"},
      {"os.waitpid(os.fork() or os._exit(0), 0)", "allowed"},
  };
  for (const auto& c : cases) {
    process::ProcessSpec spec;
    spec.argv = {*python, "-c",
                 std::string("import ctypes, errno, fcntl, os, socket, threading\n"
                             "libc = ctypes.CDLL(None, use_errno=True)\n"
                             "try:\n"
                             "  r = ") +
                     c.call +
                     "\n"
                     "  print(errno.errorcode[ctypes.get_errno()] if r == -1 else 'allowed')\n"
                     "except OSError as e:\n"
                     "  print(errno.errorcode[e.errno])\n"};
    spec.syscall_filter = run_syscall_filter();
    auto r = process::run_process(spec);
    ASSERT_EQ(r.end, process::ProcessResult::End::Exited) << c.call;
    EXPECT_EQ(r.out, std::string(c.outcome) + "\n") << c.call;
  }
}

// Each new process of a run waits for the gate, which hears the run and the asking thread; a
// refusal fails the fork with EAGAIN, and a thread asks nothing.
TEST(Process, TheForkGateAnswersEachNewProcess) {
  // The interpreter itself: a version manager's shim would fork on its way to it.
  const auto python = process::find_on_path("/usr/bin/python3");
  if (!python) GTEST_SKIP() << "no python3";
  process::ProcessSpec spec;
  spec.argv = {*python, "-c", R"(import os, threading
print(os.getpid())
t = threading.Thread(target=int)
t.start()
t.join()
os.waitpid(os.fork() or os._exit(0), 0)
try:
  os.fork() or os._exit(0)
  print('forked')
except BlockingIOError:
  print('refused')
)"};
  std::vector<std::pair<pid_t, pid_t>> asked;
  spec.fork_gate = {fork_gate_filter(), [&](pid_t run, pid_t thread) {
                      asked.emplace_back(run, thread);
                      return asked.size() == 1;
                    }};
  auto r = process::run_process(spec);
  ASSERT_EQ(r.end, process::ProcessResult::End::Exited) << r.error;
  const pid_t program = pid_t(std::stoi(r.out));
  EXPECT_EQ(r.out, std::to_string(program) + "\nrefused\n");
  EXPECT_EQ(asked, (std::vector<std::pair<pid_t, pid_t>>{{program, program}, {program, program}}));
}

TEST(Process, SpawnFailuresAndSignals) {
  process::ProcessSpec missing;
  missing.argv = {"/nonexistent/program"};
  auto r = process::run_process(missing);
  EXPECT_EQ(r.end, process::ProcessResult::End::SpawnFailed);
  EXPECT_EQ(r.error, "No such file or directory");

  auto killed = process::run_process(shell("kill -SEGV $$"));
  EXPECT_EQ(killed.end, process::ProcessResult::End::Exited);
  EXPECT_EQ(killed.exit_code, 128 + SIGSEGV);
}

TEST(Process, FindOnPath) {
  EXPECT_TRUE(process::find_on_path("sh").has_value());
  EXPECT_FALSE(process::find_on_path("tolm-no-such-tool").has_value());
  EXPECT_EQ(process::find_on_path("/bin/sh"), "/bin/sh");
}

}  // namespace
}  // namespace tolm::solve

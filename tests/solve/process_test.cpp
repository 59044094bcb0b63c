#include "solve/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tolm::solve {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  return spec;
}

TEST(Process, LargeInputAndOutputFlowTogether) {
  // Both far beyond a pipe's capacity: feeding and draining must not wait on each other.
  ProcessSpec spec = shell("cat; echo err >&2");
  spec.input = std::string(8 << 20, 'x');
  spec.capture_stderr = true;
  auto r = run_process(spec);
  ASSERT_EQ(r.end, ProcessResult::End::Exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), std::size_t(8) << 20);
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, InputIsNotWaitedOnByAProgramThatLeaves) {
  ProcessSpec spec = shell("echo gone; exit 3");
  spec.input = std::string(4 << 20, 'x');
  auto r = run_process(spec);
  ASSERT_EQ(r.end, ProcessResult::End::Exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "gone\n");
}

TEST(Process, TimeLimitAndOutputCapEndTheRunAndItsChildren) {
  test::TempDir dir;
  const auto marker = dir.path() / "alive";
  // A background child that would outlive its parent; it must go with the run.
  ProcessSpec spec = shell("(sleep 2; touch '" + marker.string() + "') & sleep 30");
  spec.time_limit = 300ms;
  auto r = run_process(spec);
  EXPECT_EQ(r.end, ProcessResult::End::TimedOut);

  ProcessSpec chatty = shell("yes");
  chatty.output_cap = 1 << 20;
  EXPECT_EQ(run_process(chatty).end, ProcessResult::End::TimedOut);

  ProcessSpec done = shell("(sleep 2; touch '" + marker.string() + "') & echo ok");
  auto d = run_process(done);
  EXPECT_EQ(d.end, ProcessResult::End::Exited);
  EXPECT_EQ(d.out, "ok\n");

  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, SpawnFailuresAndSignals) {
  ProcessSpec missing;
  missing.argv = {"/nonexistent/program"};
  auto r = run_process(missing);
  EXPECT_EQ(r.end, ProcessResult::End::SpawnFailed);
  EXPECT_EQ(r.error, "No such file or directory");

  auto killed = run_process(shell("kill -SEGV $$"));
  EXPECT_EQ(killed.end, ProcessResult::End::Exited);
  EXPECT_EQ(killed.exit_code, 128 + SIGSEGV);
}

TEST(Process, FindOnPath) {
  EXPECT_TRUE(find_on_path("sh").has_value());
  EXPECT_FALSE(find_on_path("tolm-no-such-tool").has_value());
  EXPECT_EQ(find_on_path("/bin/sh"), "/bin/sh");
}

}  // namespace
}  // namespace tolm::solve

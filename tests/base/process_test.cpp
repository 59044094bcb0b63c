// Starting a child that shares our memory until it execs.
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <vector>

namespace tolm::process {
namespace {

// Retries waitpid while a signal interrupts it, then returns the raw status for the W* macros.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Carries execv's arguments through the void pointer that spawn_sharing_memory passes to the body.
struct Exec {
  const char* path;
  char* const* argv;
};

// If execv returns, the program could not run, so the child ends with 127 through _exit, which
// skips exit handlers and stdio flushing in memory it shares with the parent.
int exec_body(void* p) {
  const auto* e = static_cast<const Exec*>(p);
  ::execv(e->path, e->argv);
  ::_exit(127);
}

int exit_body(void* p) {
  ::_exit(*static_cast<int*>(p));
}

TEST(SpawnSharingMemory, TheChildRunsExecsAndEndsWithItsOwnStatus) {
  char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "exit 3";
  char* sh_args[] = {sh, dash_c, script, nullptr};
  char missing_path[] = "/no/such/program";
  char* missing_args[] = {missing_path, nullptr};
  Exec shell{"/bin/sh", sh_args}, missing{missing_path, missing_args};
  int seven = 7;
  struct Case {
    const char* name;
    int (*body)(void*);
    void* arg;
    int code;
  };
  // Three endings: the body's own code, the shell's code after exec replaced the child, and 127
  // when execv fails.
  const Case cases[] = {
      {"exits by itself", exit_body, &seven, 7},
      {"execs a program", exec_body, &shell, 3},
      {"a program that is not there", exec_body, &missing, 127},
  };
  for (const auto& c : cases) {
    const pid_t pid = spawn_sharing_memory(c.body, c.arg);
    // errno is read right after the call, so it can name why the start failed.
    ASSERT_GT(pid, 0) << c.name << ": " << std::strerror(errno);
    const int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.name;
  }
}

volatile std::sig_atomic_t g_handled = 0;
// The child must die of SIGUSR2 by default action, so this flag staying 0 shows the handler never
// ran in it.
void on_usr2(int) {
  g_handled = 1;
}

// Raw system calls: the C library's raise() would address our thread, whose data it shares.
int signal_self_body(void*) {
  ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGUSR2);
  ::_exit(0);
}

// Installs a SIGUSR2 handler and blocks SIGUSR1 in this thread, then checks how the child ended
// and what mask the caller has after the start.
TEST(SpawnSharingMemory, OurHandlersNeverRunInTheChildAndOurMaskIsKept) {
  struct sigaction action {
  }, old_action{};
  action.sa_handler = on_usr2;
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &old_action), 0);
  sigset_t usr1, old_mask, now_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  const pid_t pid = spawn_sharing_memory(signal_self_body, nullptr);
  ASSERT_GT(pid, 0);
  const int status = wait_status(pid);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now_mask);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_action, nullptr);

  // A child that ran the handler would go on to _exit(0) and exit normally.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ran our handler and went on";
  EXPECT_EQ(WTERMSIG(status), SIGUSR2);
  EXPECT_EQ(g_handled, 0);
  EXPECT_EQ(sigismember(&now_mask, SIGUSR1), 1) << "the caller's mask is back";
  EXPECT_EQ(sigismember(&now_mask, SIGUSR2), 0);
}

// Counts only the calling thread's minor faults, so other threads do not blur the figure.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The point of it: memory we wrote before the start takes no new page faults afterwards, where
// after a fork each written page faults once more.
TEST(SpawnSharingMemory, WrittenMemoryTakesNoNewFaultsAfterwards) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // 4096 pages, each touched once per write_all, so one pass can fault up to 4096 times.
  std::vector<char> memory(4096 * page);
  auto write_all = [&](char value) {
    for (std::size_t i = 0; i < memory.size(); i += page) memory[i] = value;
  };
  write_all(1);
  int zero = 0;

  const long before_fork = minor_faults();
  // After a fork the written pages become copy-on-write, so write_all(2) faults again on each one.
  const pid_t forked = ::fork();
  if (forked == 0) ::_exit(0);
  ASSERT_GT(forked, 0);
  wait_status(forked);
  write_all(2);
  const long after_fork = minor_faults() - before_fork;

  const long before_spawn = minor_faults();
  const pid_t spawned = spawn_sharing_memory(exit_body, &zero);
  ASSERT_GT(spawned, 0);
  wait_status(spawned);
  write_all(3);
  const long after_spawn = minor_faults() - before_spawn;

  // The fork's figure shows what the measure sees (fewer with huge pages, never none).
  EXPECT_GT(after_fork, 0);
  // The rewrite after the spawn must cost under half the fork's faults plus one, and fewer than 16
  // in any case.
  EXPECT_LT(after_spawn, after_fork / 2 + 1) << "fork: " << after_fork;
  EXPECT_LT(after_spawn, 16);
}

}  // namespace
}  // namespace tolm::process

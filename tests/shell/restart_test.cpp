/*
 * Tests the restart helpers: is_engine_process on child command lines, parent_of and child_ended
 * on a real forked child, and installed_path against the running executable.
 */
#include "shell/restart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tolm::shell::restart {
namespace {

TEST(RestartTest, TellsTheEngineProcessesFromOtherChildren) {
  const std::string libexec = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/";
  struct Case {
    std::vector<std::string> argv;
    bool engine;
  };
  // The engine's helpers count whether run directly or after a bwrap '--'. A helper name that
  // appears only as an argument, a bwrap line with no '--' or nothing after it, and an empty argv
  // do not count.
  const std::vector<Case> cases = {
      {{libexec + "WebKitNetworkProcess", "7", "41"}, true},
      {{libexec + "WebKitWebProcess", "9", "44"}, true},
      {{libexec + "WebKitGPUProcess", "11", "47"}, true},
      // The sandboxed web process.
      {{"/usr/bin/bwrap", "--args", "26", "--", libexec + "WebKitWebProcess", "4", "11", "19"},
       true},
      // Children that are not the engine's: the link opener, a sandboxed build, a model server.
      {{"xdg-open", "https://example.org/WebKitWebProcess"}, false},
      {{"bwrap", "--unshare-pid", "--", "/usr/bin/g++", "main.cpp"}, false},
      {{"ollama", "serve"}, false},
      {{"/usr/bin/bwrap", "--args", "30", "--", "/usr/bin/xdg-dbus-proxy", "--args=26"}, false},
      {{"/usr/bin/bwrap", "--args", "30"}, false},
      {{"/usr/bin/bwrap", "--"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    EXPECT_EQ(is_engine_process(c.argv), c.engine) << line;
  }
}

TEST(RestartTest, ChildEndedSeesAnExitWithoutReaping) {
  pid_t child = ::fork();
  // The child blocks in pause, so it stays alive until the SIGKILL below.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(parent_of(child), ::getpid());
  EXPECT_FALSE(child_ended(child));
  ::kill(child, SIGKILL);
  while (!child_ended(child)) ::usleep(1000);
  // Still there to be reaped by whoever watches it.
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(child_ended(child));  // reaped: ended as well
}

TEST(RestartTest, InstalledPathIsTheRunningFile) {
  // The comparison uses the canonical path of /proc/self/exe, so any links in the path are
  // resolved first.
  EXPECT_EQ(installed_path(), std::filesystem::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace tolm::shell::restart

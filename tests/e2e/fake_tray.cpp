// A desktop's tray for the page bench (web/e2e/bench-webkit.mjs): the tests' watcher with a host
// registered, as a program of its own. Prints "ready" once it owns the watcher's name; ends on
// SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/e2e/fake_watcher.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the watcher's thread starts, so only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  tolm::test::desktop::FakeWatcher watcher;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!watcher.owns_name()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "fake tray: the watcher's name could not be owned\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::puts("ready");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

// model_load_probe MODEL: the program's model load as a preload pays it, in a process of its own
// so that what is done once per run counts: prints "load_ms" for the first load and "again_ms"
// for a second load of the same file in the same process.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "speech/engine.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODEL\n", argv[0]);
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  double ms[2] = {};
  for (double& m : ms) {
    const auto t0 = Clock::now();
    auto engine = tolm::speech::load_engine_task(argv[1]);
    m = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!engine) {
      std::fprintf(stderr, "%s\n", engine.error().display().c_str());
      return 1;
    }
  }
  std::printf("load_ms %.1f\nagain_ms %.1f\n", ms[0], ms[1]);
  std::fflush(stdout);
  std::_Exit(0);  // the engines' workers still run: no teardown
}

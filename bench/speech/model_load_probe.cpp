// model_load_probe MODEL: the program's model load as a preload pays it, in a process of its own
// so that what is done once per run counts. Prints "load_ms" for the model (the part whisper-cli's
// "load time" covers), "ready_ms" for the engine around it (its worker and the decoding state
// made ready), and "again_ms" for a second load of the model in the same process.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "speech/engine.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void fail(const tolm::AppError& error) {
  std::fprintf(stderr, "%s\n", error.display().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODEL\n", argv[0]);
    return 2;
  }
  auto start = Clock::now();
  auto ctx = tolm::speech::load_whisper_context(argv[1]);
  const double load = ms_since(start);
  if (!ctx) fail(ctx.error());
  start = Clock::now();
  auto engine = tolm::speech::start_engine(std::move(*ctx));
  const double ready = ms_since(start);
  if (!engine) fail(engine.error());
  start = Clock::now();
  auto again = tolm::speech::load_whisper_context(argv[1]);
  const double load_again = ms_since(start);
  if (!again) fail(again.error());
  std::printf("load_ms %.1f\nready_ms %.1f\nagain_ms %.1f\n", load, ready, load_again);
  std::fflush(stdout);
  std::_Exit(0);  // the engine's worker still runs: no teardown
}

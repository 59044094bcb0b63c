#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/sandbox.h"
#include "solve/process.h"
#include "solve/sandbox.h"
#include "solve/toolchain.h"

// What the sandbox adds to one sample run: the same Python "print(1)" run directly and inside
// the sandbox, with the limits and the process-group handling of every run.
namespace {

namespace fs = std::filesystem;
using namespace tolm::solve;

struct Setup {
  fs::path work;
  Toolchain python;
  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "tolm-bench-XXXXXX").string();
    work = ::mkdtemp(tmpl.data());
    python = resolve_python("python3");
    if (auto user = sandbox_user()) (void)!::chown(work.c_str(), *user, *user);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void run(benchmark::State& state, bool bubblewrap) {
  auto& s = setup();
  if (bubblewrap && !tolm::sandbox::sandbox_usable()) {
    state.SkipWithError("bubblewrap cannot start here");
    return;
  }
  Sandbox box{.bubblewrap = bubblewrap,
              .work = s.work,
              .read_only = s.python.folders,
              .run_as = bubblewrap ? sandbox_user() : std::nullopt};
  ProcessSpec spec = sandboxed(box, {s.python.program, "-c", "print(1)"}, std::chrono::seconds(10));
  spec.input = "";
  for (auto _ : state) {
    auto r = run_process(spec);
    if (r.end != ProcessResult::End::Exited || r.out != "1\n") {
      state.SkipWithError("run failed");
      break;
    }
  }
}

void BM_PythonDirect(benchmark::State& state) {
  run(state, false);
}
void BM_PythonSandboxed(benchmark::State& state) {
  run(state, true);
}

// A run's work happens in its child processes; this thread only waits, at about a millisecond of
// CPU a run. Counted in CPU time, three seconds took thousands of runs and many minutes.
BENCHMARK(BM_PythonDirect)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PythonSandboxed)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

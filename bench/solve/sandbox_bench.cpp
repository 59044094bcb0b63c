#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process_run.h"
#include "base/sandbox.h"
#include "solve/sandbox.h"
#include "solve/toolchain.h"

// What the sandbox adds to one sample run: the same Python "print(1)" run directly, inside the
// sandbox with the limits and the process-group handling of every run, and inside a bare
// namespaced bubblewrap (the floor: no limits, no user switch, nothing but the namespaces and
// the folders the interpreter needs).
namespace {

namespace fs = std::filesystem;
using namespace tolm::solve;
namespace process = tolm::process;
using Clock = std::chrono::steady_clock;

struct Setup {
  fs::path work;
  Toolchain python;
  std::optional<uid_t> user = sandbox_user();
  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "tolm-bench-XXXXXX").string();
    work = ::mkdtemp(tmpl.data());
    python = resolve_python("python3");
    if (user) (void)!::chown(work.c_str(), *user, *user);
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

Sandbox box_for(bool bubblewrap, std::optional<Launch> launch = std::nullopt) {
  auto& s = setup();
  return {.bubblewrap = bubblewrap,
          .work = s.work,
          .work_writable = false,
          .read_only = s.python.folders,
          .run_as = bubblewrap ? s.user : std::nullopt,
          .launch = launch};
}

process::ProcessSpec sandboxed_spec(const Sandbox& box) {
  auto& s = setup();
  process::ProcessSpec spec =
      sandboxed(box, {s.python.program, "-c", "print(1)"}, std::chrono::seconds(10));
  spec.input = "";
  return spec;
}

const char* launch_name(Launch launch) {
  switch (launch) {
    case Launch::UserNamespace:
      return "user namespace";
    case Launch::OwnUser:
      return "root, as the run's own user";
    case Launch::SwitchInside:
      return "root, switch inside";
  }
  return "";
}

// `as_pid_1`: the program runs as the namespace's first process, as the run's-own-user launch
// has it. Under bubblewrap's own first process the program's processor time reaches no process
// this one waits for, so processor times compare only between runs of the same form.
process::ProcessSpec floor_spec(bool as_pid_1) {
  auto& s = setup();
  process::ProcessSpec spec;
  spec.argv = {process::find_on_path("bwrap").value_or("/usr/bin/bwrap"),
               "--unshare-all",
               "--die-with-parent",
               "--new-session",
               "--ro-bind",
               "/usr",
               "/usr"};
  if (as_pid_1) spec.argv.insert(spec.argv.begin() + 2, "--as-pid-1");
  for (const char* f : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"}) {
    std::error_code ec;
    if (fs::is_symlink(f, ec)) {
      spec.argv.insert(spec.argv.end(), {"--symlink", fs::read_symlink(f, ec).string(), f});
    } else if (fs::is_directory(f, ec)) {
      spec.argv.insert(spec.argv.end(), {"--ro-bind", f, f});
    }
  }
  for (const auto& folder : s.python.folders)
    spec.argv.insert(spec.argv.end(), {"--ro-bind", folder.string(), folder.string()});
  // The environment the sandbox gives its programs.
  spec.argv.insert(spec.argv.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  spec.argv.insert(spec.argv.end(), {"--chdir", "/", "--clearenv"});
  const process::ProcessSpec sandbox = sandboxed_spec(box_for(true));
  for (const auto& e : *sandbox.env) {
    const auto eq = e.find('=');
    spec.argv.insert(spec.argv.end(), {"--setenv", e.substr(0, eq), e.substr(eq + 1)});
  }
  spec.argv.insert(spec.argv.end(), {"--", s.python.program, "-c", "print(1)"});
  spec.input = "";
  return spec;
}

// Processor time of this process's waited-for descendants, which a loaded machine stretches far
// less than the wall clock.
double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

bool ran(const process::ProcessSpec& spec) {
  auto r = process::run_process(spec);
  return r.end == process::ProcessResult::End::Exited && r.out == "1\n";
}

void run(benchmark::State& state, bool bubblewrap) {
  if (bubblewrap && !tolm::sandbox::sandbox_usable()) {
    state.SkipWithError("bubblewrap cannot start here");
    return;
  }
  const process::ProcessSpec spec = sandboxed_spec(box_for(bubblewrap));
  for (auto _ : state) {
    if (!ran(spec)) {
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

// The sandbox beside its floor, run in turns so that both see the same load: `over_ms` is what
// the sandbox costs beyond the namespaces themselves (`over_cpu_ms`: the same in processor time
// of the runs' processes, steadier on a busy machine, beside a floor of the sandbox's form: see
// floor_spec). Argument 0: the way this machine starts it; 1: as root, the switch inside the
// sandbox, for comparison.
void BM_SandboxOverFloor(benchmark::State& state) {
  if (!tolm::sandbox::sandbox_usable()) {
    state.SkipWithError("bubblewrap cannot start here");
    return;
  }
  if (state.range(0) == 1 && !setup().user) {
    state.SkipWithError("only root switches inside");
    return;
  }
  const Sandbox box =
      box_for(true, state.range(0) == 1 ? std::optional(Launch::SwitchInside) : std::nullopt);
  const Launch launch = launch_for(box);
  state.SetLabel(launch_name(launch));
  const process::ProcessSpec sandbox = sandboxed_spec(box);
  const process::ProcessSpec bare = floor_spec(false);
  // The floor in the sandbox's form, for processor time.
  const std::optional<process::ProcessSpec> same_form =
      launch == Launch::OwnUser ? std::optional(floor_spec(true)) : std::nullopt;
  std::chrono::duration<double, std::milli> in_floor{}, in_sandbox{};
  double cpu_floor = 0, cpu_sandbox = 0;
  for (auto _ : state) {
    const double c0 = children_cpu_ms();
    auto t0 = Clock::now();
    bool floor_ok = ran(bare);
    auto t1 = Clock::now();
    double c1 = children_cpu_ms();
    if (same_form) {
      floor_ok = floor_ok && ran(*same_form);
      const double c = children_cpu_ms();
      cpu_floor += c - c1;
      c1 = c;
    } else {
      cpu_floor += c1 - c0;
    }
    const auto t_sandbox = Clock::now();
    const bool sandbox_ok = ran(sandbox);
    auto t2 = Clock::now();
    const double c2 = children_cpu_ms();
    if (!floor_ok || !sandbox_ok) {
      state.SkipWithError(floor_ok ? "sandboxed run failed" : "floor run failed");
      break;
    }
    in_floor += t1 - t0;
    in_sandbox += t2 - t_sandbox;
    cpu_sandbox += c2 - c1;
  }
  const double n = double(state.iterations());
  if (n == 0) return;
  state.counters["floor_ms"] = in_floor.count() / n;
  state.counters["sandbox_ms"] = in_sandbox.count() / n;
  state.counters["over_ms"] = (in_sandbox - in_floor).count() / n;
  state.counters["floor_cpu_ms"] = cpu_floor / n;
  state.counters["over_cpu_ms"] = (cpu_sandbox - cpu_floor) / n;
}

// A run's work happens in its child processes; this thread only waits, at about a millisecond of
// CPU a run. Counted in CPU time, three seconds took thousands of runs and many minutes.
BENCHMARK(BM_PythonDirect)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PythonSandboxed)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SandboxOverFloor)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(6.0)
    ->UseRealTime();

}  // namespace

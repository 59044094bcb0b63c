// Event delivery through the bridge: a native emit to the page's callback, at 100 events/s.
// Runs the real shell in its own scripts/with-desktop session. Reports the one-way time
// (native emit to page callback, by the shared wall clock) and the round trip (until the page's
// acknowledging call is back in native code), median and p99, in milliseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/app_gtk.h"

namespace {

using namespace std::chrono;
using tolm::json::Json;

struct Acks {
  std::mutex mu;
  std::condition_variable cv;
  std::map<long long, std::pair<steady_clock::time_point, double>> got;  // seq -> (back, page ms)
  bool page_ready = false;
};

Acks acks;
tolm::shell::App* g_app = nullptr;

double wall_ms() {
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_EventDelivery100Hz(benchmark::State& state) {
  std::vector<double> one_way, round_trip;
  long long seq = 0;
  auto next = steady_clock::now();
  for (auto _ : state) {
    ++seq;
    double sent_wall = wall_ms();
    auto sent = steady_clock::now();
    g_app->emit("bench", Json{{"seq", seq}});
    std::unique_lock lock(acks.mu);
    bool ok = acks.cv.wait_for(lock, 2s, [&] { return acks.got.contains(seq); });
    if (!ok) {
      state.SkipWithError("no acknowledgement within 2 s");
      break;
    }
    auto [back, page_ms] = acks.got[seq];
    lock.unlock();
    double rt = duration<double, std::milli>(back - sent).count();
    round_trip.push_back(rt);
    one_way.push_back(page_ms - sent_wall);
    state.SetIterationTime(rt / 1000.0);
    next += 10ms;  // 100 events per second
    std::this_thread::sleep_until(next);
  }
  state.counters["one_way_median_ms"] = percentile(one_way, 0.5);
  state.counters["one_way_p99_ms"] = percentile(one_way, 0.99);
  state.counters["round_trip_median_ms"] = percentile(round_trip, 0.5);
  state.counters["round_trip_p99_ms"] = percentile(round_trip, 0.99);
}

// The page side: acknowledge each "bench" event with the page's own wall-clock time.
constexpr const char* kPageHook =
    "window.__tolmDeliver = (e, p) => { if (e !== 'bench') return;\n"
    "  const t = performance.timeOrigin + performance.now();\n"
    "  window.webkit.messageHandlers.tolm.postMessage(\n"
    "    {cmd: 'bench_ack', args: {seq: p.seq, t}, key: window.__TOLM__.key}); };\n"
    "return location.origin === 'tolm://localhost' && document.readyState === 'complete';";

void install_hook(tolm::shell::GtkApp* app) {
  WebKitWebView* view = app->web_view("main");
  webkit_web_view_call_async_javascript_function(
      view, kPageHook, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* app = static_cast<tolm::shell::GtkApp*>(data);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                           res, nullptr);
        bool ready = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        if (!ready) {
          g_timeout_add(100, [](gpointer d) {
            install_hook(static_cast<tolm::shell::GtkApp*>(d));
            return G_SOURCE_REMOVE;
          }, app);
          return;
        }
        std::lock_guard lock(acks.mu);
        acks.page_ready = true;
        acks.cv.notify_all();
      },
      app);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("TOLM_IN_DESKTOP")) {
    std::string script = std::string(TOLM_SOURCE_DIR) + "/scripts/with-desktop";
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    setenv("TOLM_IN_DESKTOP", "1", 1);
    std::vector<char*> args{script.data(), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    perror("with-desktop");
    return 1;
  }
  benchmark::Initialize(&argc, argv);

  tolm::shell::ShellOptions options;
  options.args.assign(argv, argv + argc);
  options.invoke_handler = [](tolm::shell::InvokeCall& call) {
    if (call.command != "bench_ack") return false;
    auto back = steady_clock::now();
    {
      std::lock_guard lock(acks.mu);
      acks.got[call.args.value("seq", 0LL)] = {back, call.args.value("t", 0.0)};
    }
    acks.cv.notify_all();
    call.respond(Json(nullptr));
    return true;
  };
  options.setup = [](tolm::shell::App& app) -> std::expected<void, std::string> {
    g_app = &app;
    install_hook(static_cast<tolm::shell::GtkApp*>(&app));
    std::thread([] {
      {
        std::unique_lock lock(acks.mu);
        if (!acks.cv.wait_for(lock, 60s, [] { return acks.page_ready; })) {
          std::fprintf(stderr, "the page did not load\n");
          g_app->quit(1);
        }
      }
      benchmark::RegisterBenchmark("BM_EventDelivery100Hz", BM_EventDelivery100Hz)
          ->Iterations(500)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      g_app->quit(0);
    }).detach();
    return {};
  };
  return tolm::shell::run(std::move(options));
}

// Event delivery through the bridge into the real pages of the configured windows, in its own
// scripts/with-desktop session.
// - BM_EventDelivery100Hz: one event at a time to every window, 100 per second; the one-way
//   time (native emit to the main page's dispatch, by the shared wall clock) and the round trip
//   (until the page's acknowledging call is back in native code), median and p99, in ms.
// - BM_DeliveryLag/N: N events per second for 2 s to both windows from a worker thread, as a
//   streaming answer sends its tokens; the lag between the last event emitted and its arrival in
//   each page, in ms (`lag_ms` the later window's).
// The pages' own handlers run as usual: the bench only notes the arrival in front of them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/app_gtk.h"

namespace {

using namespace std::chrono;
using tolm::json::Json;

struct Ack {
  steady_clock::time_point back;  // when the acknowledging call reached native code
  double page_ms = 0;             // the page's wall clock at the event's arrival
};

struct Acks {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<std::string, long long>, Ack> got;  // (window, seq)
  std::map<std::string, bool> ready;
};

Acks acks;
tolm::shell::App* g_app = nullptr;
const std::vector<std::string> kWindows = {"main", "overlay"};

double wall_ms() {
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::optional<Ack> wait_ack(const std::string& window, long long seq, seconds limit) {
  std::unique_lock lock(acks.mu);
  if (!acks.cv.wait_for(lock, limit, [&] { return acks.got.contains({window, seq}); }))
    return std::nullopt;
  return acks.got[{window, seq}];
}

long long g_seq = 0;

void BM_EventDelivery100Hz(benchmark::State& state) {
  std::vector<double> one_way, round_trip;
  auto next = steady_clock::now();
  for (auto _ : state) {
    const long long seq = ++g_seq;
    const double sent_wall = wall_ms();
    const auto sent = steady_clock::now();
    g_app->emit("bench", Json{{"seq", seq}, {"ack", true}});
    auto ack = wait_ack("main", seq, 10s);
    if (!ack) {
      state.SkipWithError("no acknowledgement within 10 s");
      break;
    }
    const double rt = duration<double, std::milli>(ack->back - sent).count();
    round_trip.push_back(rt);
    one_way.push_back(ack->page_ms - sent_wall);
    state.SetIterationTime(rt / 1000.0);
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  state.counters["one_way_median_ms"] = percentile(one_way, 0.5);
  state.counters["one_way_p99_ms"] = percentile(one_way, 0.99);
  state.counters["round_trip_median_ms"] = percentile(round_trip, 0.5);
  state.counters["round_trip_p99_ms"] = percentile(round_trip, 0.99);
}

void BM_DeliveryLag(benchmark::State& state) {
  const auto rate = static_cast<long long>(state.range(0));
  const long long count = rate * 2;
  std::map<std::string, std::vector<double>> lags;
  std::vector<double> worst;
  for (auto _ : state) {
    const long long first = g_seq + 1;
    const auto start = steady_clock::now();
    double last_wall = 0;
    for (long long i = 0; i < count; ++i) {
      const auto due = start + duration_cast<steady_clock::duration>(duration<double>(
                                   static_cast<double>(i) / static_cast<double>(rate)));
      if (steady_clock::now() < due) std::this_thread::sleep_until(due);
      const long long seq = first + i;
      const bool last = i + 1 == count;
      if (last) last_wall = wall_ms();
      g_app->emit("bench", Json{{"seq", seq}, {"ack", last}});
    }
    g_seq = first + count - 1;
    double iteration_worst = 0;
    for (const auto& w : kWindows) {
      auto ack = wait_ack(w, g_seq, 300s);
      if (!ack) {
        state.SkipWithError("the last event did not arrive within 300 s");
        return;
      }
      const double lag = std::max(0.0, ack->page_ms - last_wall);
      lags[w].push_back(lag);
      iteration_worst = std::max(iteration_worst, lag);
    }
    worst.push_back(iteration_worst);
    state.SetIterationTime(iteration_worst / 1000.0);
    std::this_thread::sleep_for(500ms);  // the pages settle before the next round
  }
  state.counters["lag_ms"] = percentile(worst, 0.5);
  for (const auto& w : kWindows) state.counters[w + "_lag_ms"] = percentile(lags[w], 0.5);
}

// Notes the arrival of each "bench" event in front of the page's own entry point, which it then
// calls as the shell would have; takes either the batch form or one event per call.
constexpr const char* kPageHook = R"js(
const inner = window.__tolmDeliver;
if (location.origin !== 'tolm://localhost' || document.readyState !== 'complete' ||
    typeof inner !== 'function') return false;
if (window.__benchWrapped) return true;
window.__benchWrapped = true;
const label = window.__TOLM__.label;
window.__tolmDeliver = function (...args) {
  const list = Array.isArray(args[0]) ? args[0] : [[args[0], args[1], args[2]]];
  for (const [event, payload] of list) {
    if (event !== 'bench' || !payload.ack) continue;
    const t = performance.timeOrigin + performance.now();
    window.webkit.messageHandlers.tolm.postMessage(
      {cmd: 'bench_ack', args: {seq: payload.seq, t, label}, key: window.__TOLM__.key});
  }
  return inner.apply(this, args);
};
return true;)js";

void install_hook(tolm::shell::GtkApp* app, const std::string& label) {
  WebKitWebView* view = app->web_view(label);
  struct Ctx {
    tolm::shell::GtkApp* app;
    std::string label;
  };
  webkit_web_view_call_async_javascript_function(
      view, kPageHook, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* ctx = static_cast<Ctx*>(data);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                            res, nullptr);
        bool ready = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        if (!ready) {
          g_timeout_add(
              100,
              [](gpointer d) {
                auto* c = static_cast<Ctx*>(d);
                install_hook(c->app, c->label);
                delete c;
                return G_SOURCE_REMOVE;
              },
              ctx);
          return;
        }
        {
          std::lock_guard lock(acks.mu);
          acks.ready[ctx->label] = true;
        }
        acks.cv.notify_all();
        delete ctx;
      },
      new Ctx{app, label});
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
  auto ack = [](tolm::shell::InvokeCall& call) {
    if (call.command != "bench_ack") return false;
    auto back = steady_clock::now();
    {
      std::lock_guard lock(acks.mu);
      acks.got[{call.args.value("label", std::string()), call.args.value("seq", 0LL)}] = {
          back, call.args.value("t", 0.0)};
    }
    acks.cv.notify_all();
    call.respond(Json(nullptr));
    return true;
  };
  options.setup = [ack](tolm::shell::App& app) -> tolm::Result<tolm::shell::InvokeHandler> {
    g_app = &app;
    for (const auto& w : kWindows) install_hook(static_cast<tolm::shell::GtkApp*>(&app), w);
    std::thread([] {
      {
        std::unique_lock lock(acks.mu);
        if (!acks.cv.wait_for(lock, 60s, [] { return acks.ready.size() == kWindows.size(); })) {
          std::fprintf(stderr, "the pages did not load\n");
          g_app->quit(1);
        }
      }
      benchmark::RegisterBenchmark("BM_EventDelivery100Hz", BM_EventDelivery100Hz)
          ->Iterations(500)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_DeliveryLag", BM_DeliveryLag)
          ->Arg(100)
          ->Arg(2000)
          ->Arg(13000)
          ->Iterations(3)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      g_app->quit(0);
    }).detach();
    return ack;
  };
  return tolm::shell::run(std::move(options));
}

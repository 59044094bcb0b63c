#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "llm/llm_client.h"
#include "llm/openai_compatible.h"
#include "tests/support/http/fake_http.h"

namespace {

using namespace std::chrono_literals;

// Answers in a row against a local peer that ends each body 20 ms after "[DONE]", as servers
// do. Reports the TCP connections the answers took (one when each answer leaves its connection
// in the pool for the next) and the mean time from a request to its reported end (`end_ms`),
// which should not include that wait.
void BM_AnswersInARow(benchmark::State& state) {
  const int answers = static_cast<int>(state.range(0));
  std::size_t connections = 0;
  std::chrono::steady_clock::duration to_end{};
  for (auto _ : state) {
    state.PauseTiming();
    tolm::test::FakeHttpPeer peer;
    for (int i = 0; i < answers; ++i) {
      auto r = tolm::test::Reply::sse(
          {R"({"choices":[{"delta":{"content":"an answer"},"finish_reason":null}]})", "[DONE]"});
      r.chunks.push_back({.bytes = "", .delay = 20ms});
      peer.push(r);
    }
    auto client = tolm::llm::new_llm_client(peer.url("/v1"), std::nullopt, "local", true);
    state.ResumeTiming();
    for (int i = 0; i < answers; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      auto stream = tolm::llm::stream_chat_completion(
          client, {.model = "m", .messages = {{"user", "hello"}}, .temperature = 0.4f});
      if (!stream) {
        state.SkipWithError("request failed");
        return;
      }
      while (auto item = stream->next()) benchmark::DoNotOptimize(item);
      to_end += std::chrono::steady_clock::now() - asked;
    }
    state.PauseTiming();
    connections = peer.connections();
    state.ResumeTiming();
  }
  state.counters["answers"] = answers;
  state.counters["connections"] = static_cast<double>(connections);
  state.counters["end_ms"] = std::chrono::duration<double, std::milli>(to_end).count() /
                             static_cast<double>(answers * state.iterations());
}
BENCHMARK(BM_AnswersInARow)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

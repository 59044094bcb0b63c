/*
 * Times the strict JSON parse of one chat stream chunk, and the compact dump of that chunk's
 * parsed value. The chunk is parsed once before the dump loop.
 */
#include <benchmark/benchmark.h>

#include "base/json.h"

namespace {

// A chat stream chunk: the reader runs once per streamed token.
const std::string kChunk =
    R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
    R"("choices":[{"index":0,"delta":{"content":"Hello, wor"},"finish_reason":null}]})";

void BM_ParseStrictChunk(benchmark::State& state) {
  for (auto _ : state) {
    auto v = tolm::json::parse_strict(kChunk);
    benchmark::DoNotOptimize(v);
  }
  // Bytes processed is the chunk's size per iteration, so the report gives parse throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk.size()));
}
BENCHMARK(BM_ParseStrictChunk);

void BM_DumpCompact(benchmark::State& state) {
  auto v = *tolm::json::parse_strict(kChunk);
  for (auto _ : state) benchmark::DoNotOptimize(tolm::json::dump_compact(v));
}
BENCHMARK(BM_DumpCompact);

}  // namespace

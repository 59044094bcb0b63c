/*
 * Generates a 10 MB event stream once per variant. Each iteration feeds it to a new
 * ChatStreamParser in 16 KiB pieces, draining every available item before each push, and ends the
 * body once the input runs out, until the parser reports End. The variants differ only in the
 * delta key.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "llm/chat_stream.h"

namespace {

// About 10 MB of event stream as providers send it: one data line per token, blank separators,
// a mix of ASCII and multi-byte text.
std::string make_stream(bool reasoning) {
  const char* words[] = {"Hello", ", wor",   "ld",  " \u2014 ", "caf\u00e9",
                         " the",  " answer", " is", " 42",      ".\\n"};
  const std::string key = reasoning ? "reasoning_content" : "content";
  std::string body;
  body.reserve(10'500'000);
  // The loop stops once the body passes 10,000,000 bytes, so the last event may overshoot; the
  // reserve leaves room for that.
  for (std::size_t i = 0; body.size() < 10'000'000; ++i) {
    body +=
        R"(data: {"id":"chatcmpl-9x7","object":"chat.completion.chunk","created":1700000000,)"
        R"("model":"gpt-4.1-mini","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{")";
    body += key;
    body += R"(":")";
    body += words[i % 10];
    body += R"("},"logprobs":null,"finish_reason":null}]})";
    body += "\n\n";
  }
  body += "data: [DONE]\n\n";
  return body;
}

void run(benchmark::State& state, const std::string& body) {
  constexpr std::size_t kPiece = 16 << 10;  // a typical network read
  std::size_t items = 0;
  for (auto _ : state) {
    tolm::llm::ChatStreamParser parser(
        [](std::string_view) {}, {.max_line = 1 << 20, .max_reasoning = std::size_t{64} << 20});
    std::size_t off = 0;
    while (true) {
      auto step = parser.next();
      // The parser is asked first and fed only when it yields neither an item nor the end.
      if (step.kind == tolm::llm::ChatStreamParser::Step::Kind::Item) {
        ++items;
        benchmark::DoNotOptimize(step.item);
        continue;
      }
      if (step.kind == tolm::llm::ChatStreamParser::Step::Kind::End) break;
      if (off >= body.size()) {
        parser.end_of_body();
        continue;
      }
      // substr clamps the last piece, and off may then pass the body's size, which the check above
      // turns into end_of_body.
      parser.push(std::string_view(body).substr(off, kPiece));
      off += kPiece;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["items"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kAvgIterations);
}

void BM_ChatStreamAnswer(benchmark::State& state) {
  static const std::string body = make_stream(false);
  run(state, body);
}
BENCHMARK(BM_ChatStreamAnswer)->Unit(benchmark::kMillisecond);

void BM_ChatStreamReasoning(benchmark::State& state) {
  static const std::string body = make_stream(true);
  run(state, body);
}
BENCHMARK(BM_ChatStreamReasoning)->Unit(benchmark::kMillisecond);

}  // namespace

#include <benchmark/benchmark.h>

#include <string>

#include "solve/screen_text.h"
#include "tests/support/screen/screen_fixture.h"

// OCR of a full-HD capture holding a page of text (a problem statement in 16 px type), and the
// PNG encoding of the same capture. Run with OMP_WAIT_POLICY=PASSIVE, as the program runs.
namespace {

using namespace tolm;

const solve::ScreenCapture& page() {
  static const solve::ScreenCapture capture = [] {
    std::string text;
    for (int i = 1; i <= 40; ++i)
      text += "Line " + std::to_string(i) +
              ": given an array of n integers, print the length of the longest run "
              "whose sum stays below k.\n";
    return test::render_text(text, 16, 1920, 1080);
  }();
  return capture;
}

void BM_RecognizeFullHdPage(benchmark::State& state) {
  const auto languages = std::vector<std::string>{"eng"};
  std::size_t chars = 0;
  for (auto _ : state) {
    auto text = solve::recognize_text(page(), languages);
    if (!text) state.SkipWithError(text.error().display().c_str());
    chars = text ? text->size() : 0;
  }
  state.counters["chars"] = double(chars);
}
BENCHMARK(BM_RecognizeFullHdPage)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EncodePngFullHdPage(benchmark::State& state) {
  for (auto _ : state) {
    auto png = solve::encode_png(page());
    benchmark::DoNotOptimize(png);
    state.counters["bytes"] = png ? double(png->size()) : 0;
  }
}
BENCHMARK(BM_EncodePngFullHdPage)->Unit(benchmark::kMillisecond);

}  // namespace

// Starts as the program does (the OCR threads' wait policy first), then reads one line of text:
// the engine and its OpenMP runtime load at that moment. Prints the text.
#include <cstdio>

#include "solve/ocr_engine.h"
#include "solve/screen_text.h"
#include "tests/support/screen/screen_fixture.h"

int main() {
  tolm::solve::ocr_threads_wait_passively();
  auto text = tolm::solve::recognize_text(tolm::test::render_text("Hello", 48, 320, 120), {"eng"});
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().display().c_str());
    return 1;
  }
  std::printf("%s", text->c_str());
  return 0;
}

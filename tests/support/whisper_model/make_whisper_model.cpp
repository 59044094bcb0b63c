// make_whisper_model OUT [mini|tiny|base|small][.en] [seed]: writes a random-weight whisper model.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/whisper_model/whisper_model.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT [mini|tiny|base|small][.en] [seed]\n", argv[0]);
    return 2;
  }
  // The size defaults to mini; an unknown name exits 2 before any file is written.
  std::string size = argc > 2 ? argv[2] : "mini";
  auto dims = tolm::test::WhisperDims::named(size);
  if (!dims) {
    std::fprintf(stderr, "unknown size %s\n", size.c_str());
    return 2;
  }
  // The seed defaults to 1; text that strtoull cannot read gives 0.
  std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  return tolm::test::write_whisper_model(argv[1], *dims, seed) ? 0 : 1;
}

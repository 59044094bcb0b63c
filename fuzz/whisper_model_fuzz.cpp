// The speech model file as whisper.cpp's loader (with our patches) reads it. A header may ask
// for a model of many gigabytes; under the fuzzer such an allocation fails instead of ending
// the run, so what the loader does after a refused allocation is fuzzed too.
#include <whisper.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "tests/support/whisper_model/whisper_model.h"

// Read by the address sanitizer's runtime at start; unused elsewhere.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=512:allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  std::vector<std::uint8_t> copy(data, data + size);  // the loader takes a mutable buffer
  // Never a null buffer, which the program's file loading never hands over either.
  copy.reserve(1);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  if (whisper_context* ctx =
          whisper_init_from_buffer_with_params_no_state(copy.data(), copy.size(), params))
    whisper_free(ctx);
  return 0;
}

namespace tolm::fuzz {

std::vector<Seed> seeds() {
  auto model = [](test::WhisperDims d) {
    std::ostringstream out;
    test::write_whisper_model(out, d);
    return out.str();
  };
  // The smallest shapes the loader accepts; the token table is the bulk of what is left.
  test::WhisperDims small = test::WhisperDims::sized(1, 1, 1).english();
  small.n_audio_ctx = 1;
  small.n_text_ctx = 16;
  small.n_mels = 1;
  small.vocab_words = 3;
  const std::string whole = model(small);
  test::WhisperDims f32 = small;
  f32.ftype = 0;
  test::WhisperDims two_layers = small;
  two_layers.n_audio_layer = two_layers.n_text_layer = 2;
  two_layers.vocab_words = 300;
  test::WhisperDims multilingual = small;
  multilingual.n_vocab = 51865;
  // Header, filters and tokens end where the first tensor record starts.
  const std::size_t records = 4 + 11 * 4 + 8 + 201 * 4 + 4 + 3 * 5;
  return {
      {"small.bin", whole},
      {"small-f32.bin", model(f32)},
      {"two-layers.bin", model(two_layers)},
      {"multilingual.bin", model(multilingual)},
      {"header.bin", whole.substr(0, 4 + 11 * 4)},
      {"up-to-tensors.bin", whole.substr(0, records)},
      {"first-tensors.bin", whole.substr(0, records + 400)},
  };
}

}  // namespace tolm::fuzz

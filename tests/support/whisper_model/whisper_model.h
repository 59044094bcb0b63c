#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// Writes whisper models in the ggml file format that whisper.cpp's loader reads, with random
// weights. The compute cost of a decode depends only on the dimensions, so a generated model of
// real dimensions stands in for the real one in benchmarks, and a mini one keeps tests fast.
namespace tolm::test {

struct WhisperDims {
  std::int32_t n_vocab = 51865;  // multilingual: "auto" language detection runs as in production
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_audio_state = 32;
  std::int32_t n_audio_head = 2;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_state = 32;
  std::int32_t n_text_head = 2;
  std::int32_t n_text_layer = 1;
  std::int32_t n_mels = 80;
  std::int32_t ftype = 1;  // 0 = all f32, 1 = f16 matrices
  // Text tokens written; when negative, every one below the first special token.
  std::int32_t vocab_words = -1;

  static WhisperDims mini() { return {}; }
  static WhisperDims tiny() { return sized(384, 6, 4); }
  static WhisperDims base() { return sized(512, 8, 6); }
  static WhisperDims small() { return sized(768, 12, 12); }
  static WhisperDims sized(std::int32_t state, std::int32_t heads, std::int32_t layers);
  // "mini", "tiny", "base" or "small", with ".en" for the English-only variant; none otherwise.
  static std::optional<WhisperDims> named(std::string_view name);
  // The size a benchmark runs at: the one TOLM_BENCH_MODEL names, else `fallback`.
  static std::optional<WhisperDims> for_bench(std::string_view fallback);
  // The English-only variant: one token fewer, no language tokens, no language detection.
  WhisperDims english() const {
    WhisperDims d = *this;
    d.n_vocab = 51864;
    return d;
  }
};

// Writes the model to `path` (replacing it); the same seed gives the same bytes. Returns false
// when the file cannot be written.
bool write_whisper_model(const std::filesystem::path& path, const WhisperDims& dims,
                         std::uint64_t seed = 1);
bool write_whisper_model(std::ostream& out, const WhisperDims& dims, std::uint64_t seed = 1);

// The token text the generated vocabulary gives `id` (ids below 256 are the byte tokens).
std::string whisper_model_token(std::int32_t id);

}  // namespace tolm::test

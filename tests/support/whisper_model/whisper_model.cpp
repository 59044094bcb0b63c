/*
 * Builds a whisper model file from dimensions and a seed. The header fields come first, then a mel
 * filter bank, a generated vocabulary, and every encoder and decoder tensor, each written through
 * Writer with values from its seeded generator. Matrices become f16 through to_half when ftype is
 * 1, while norms and biases stay f32. Stream errors are checked only at the end, because the
 * stream's failure state is sticky.
 */
#include "tests/support/whisper_model/whisper_model.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <vector>

namespace tolm::test {
namespace {

constexpr std::int32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
constexpr int kNfft = 201;  // bins of a 400-point FFT, what the loader's mel code expects

// Byte tokens in the byte-level BPE order: printable bytes first, then the rest. This puts the
// space at id 220, which whisper.cpp's blank suppression looks up by number.
std::vector<unsigned char> byte_order() {
  std::vector<unsigned char> order;
  std::vector<bool> used(256, false);
  auto take = [&](int lo, int hi) {
    for (int b = lo; b <= hi; ++b) {
      order.push_back(static_cast<unsigned char>(b));
      used[b] = true;
    }
  };
  take('!', '~');
  take(0xA1, 0xAC);
  take(0xAE, 0xFF);
  // The three ranges hold 94 + 12 + 82 = 188 bytes; bytes 0 to 32 follow in order, so the space
  // lands at 188 + 32 = 220.
  for (int b = 0; b < 256; ++b)
    if (!used[b]) order.push_back(static_cast<unsigned char>(b));
  return order;
}

std::uint16_t to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  // The sign moves from bit 31 to bit 15 and the exponent is rebiased from 127 to 15, so 1.0f
  // (field 127) becomes 15 and encodes as 0x3C00.
  std::uint32_t sign = (x >> 16) & 0x8000u;
  std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mant = x & 0x7FFFFFu;
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);  // no NaNs are written
  // Too small for a normal half: below -10 it becomes a signed zero, otherwise the implicit 1 is
  // restored and the mantissa is shifted into a subnormal, rounding on the highest dropped bit.
  if (exp <= 0) {
    if (exp < -10) return static_cast<std::uint16_t>(sign);
    mant |= 0x800000u;
    std::uint32_t shift = static_cast<std::uint32_t>(14 - exp);
    std::uint32_t half = mant >> shift;
    if ((mant >> (shift - 1)) & 1u) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Keeps the top 10 of the 23 mantissa bits; bit 12, the first bit dropped, decides the rounding.
  std::uint32_t half = sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  if (mant & 0x1000u) ++half;  // round half up; carries into the exponent correctly
  return static_cast<std::uint16_t>(half);
}

class Writer {
 public:
  Writer(std::ostream& out, std::uint64_t seed)
      : out_(out), rng_(seed * 0x9E3779B97F4A7C15ull + 1) {}

  bool ok() const { return static_cast<bool>(out_); }

  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void f32(float v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }

  // One tensor record: header, name, then the values, drawn uniformly from [-scale, scale]
  // around `center`.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, bool f16, float center,
              float scale) {
    // Record layout: dimension count, name length, element type, the dimensions, the name, then as
    // many values as the product of the dimensions.
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(f16 ? kTypeF16 : kTypeF32);
    std::int64_t n = 1;
    for (auto d : ne) {
      i32(d);
      n *= d;
    }
    bytes(name);
    // Values go out 65536 at a time, so a large matrix needs neither one write per value nor a
    // full copy in memory; 4 bytes per value covers both types.
    constexpr std::int64_t kBlock = 1 << 16;
    std::vector<char> buf;
    buf.reserve(static_cast<std::size_t>(kBlock) * 4);
    for (std::int64_t i = 0; i < n; i += kBlock) {
      buf.clear();
      for (std::int64_t j = i; j < std::min(n, i + kBlock); ++j) {
        float v = center + scale * uniform();
        if (f16) {
          std::uint16_t h = to_half(v);
          buf.insert(buf.end(), reinterpret_cast<char*>(&h), reinterpret_cast<char*>(&h) + 2);
        } else {
          buf.insert(buf.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 4);
        }
      }
      out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }

 private:
  // Uniform in [-1, 1) from splitmix64.
  float uniform() {
    std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // z >> 40 keeps the top 24 bits, 0 to 2^24 - 1; divided by 2^23 that spans [0, 2), and minus 1
    // gives [-1, 1).
    return static_cast<float>(z >> 40) / static_cast<float>(1 << 23) - 1.0f;
  }

  std::ostream& out_;
  std::uint64_t rng_;
};

// Triangular filters on the mel scale over the 201 FFT bins of 16 kHz audio.
std::vector<float> mel_filters(int n_mels) {
  auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  std::vector<double> points(static_cast<std::size_t>(n_mels) + 2);
  // The n_mels + 2 edge points are evenly spaced in mel from 0 to 8000 Hz; filter m rises from
  // point m to m + 1 and falls to m + 2.
  for (std::size_t i = 0; i < points.size(); ++i)
    points[i] = hz(mel(8000.0) * static_cast<double>(i) / static_cast<double>(n_mels + 1));
  std::vector<float> out(static_cast<std::size_t>(n_mels) * kNfft, 0.0f);
  for (int m = 0; m < n_mels; ++m) {
    double lo = points[m], mid = points[m + 1], hi = points[m + 2];
    for (int k = 0; k < kNfft; ++k) {
      // Bin k sits at k * 40 Hz; bin 0 never gets any weight, because the rising edge needs f >
      // lo.
      double f = 8000.0 * k / (kNfft - 1);
      double w = 0.0;
      if (f > lo && f <= mid)
        w = (f - lo) / (mid - lo);
      else if (f > mid && f < hi)
        w = (hi - f) / (hi - mid);
      // Scaling by 2 / (hi - lo) gives every triangle unit area in Hz, before the further factor
      // of 100.
      out[static_cast<std::size_t>(m) * kNfft + k] =
          static_cast<float>(w * 2.0 / (hi - lo) * 100.0);
    }
  }
  return out;
}

}  // namespace

WhisperDims WhisperDims::sized(std::int32_t state, std::int32_t heads, std::int32_t layers) {
  WhisperDims d;
  // Audio and text get the same sizes; the context, mel and vocabulary fields keep the mini
  // defaults.
  d.n_audio_state = d.n_text_state = state;
  d.n_audio_head = d.n_text_head = heads;
  d.n_audio_layer = d.n_text_layer = layers;
  return d;
}

std::optional<WhisperDims> WhisperDims::named(std::string_view name) {
  const bool english = name.ends_with(".en");
  // "small.en" becomes "small" with the English flag; a bare ".en" leaves an empty name, which
  // matches nothing.
  if (english) name.remove_suffix(3);
  std::optional<WhisperDims> d;
  if (name == "mini") d = mini();
  if (name == "tiny") d = tiny();
  if (name == "base") d = base();
  if (name == "small") d = small();
  if (d && english) d = d->english();
  return d;
}

std::optional<WhisperDims> WhisperDims::for_bench(std::string_view fallback) {
  const char* name = std::getenv("TOLM_BENCH_MODEL");
  // A TOLM_BENCH_MODEL that is set but unknown gives empty rather than the fallback.
  return named(name ? std::string_view(name) : fallback);
}

std::string whisper_model_token(std::int32_t id) {
  static const std::vector<unsigned char> order = byte_order();
  if (id < 256) return std::string(1, static_cast<char>(order[static_cast<std::size_t>(id)]));
  // Distinct lower-case words, every other one with a leading space as BPE vocabularies have.
  std::string word;
  // Above 255, each pair of ids shares one word, its base-26 digits written lowest first: 256 and
  // 257 give " b" and "b", 258 gives " c", and 306 (v = 26) gives " ab".
  for (std::int32_t v = (id - 256) / 2 + 1; v > 0; v /= 26)
    word.push_back(static_cast<char>('a' + v % 26));
  return (id % 2 == 0 ? " " : "") + word;
}

bool write_whisper_model(const std::filesystem::path& path, const WhisperDims& d,
                         std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A path that cannot be opened returns false without writing anything.
  return out && write_whisper_model(out, d, seed);
}

bool write_whisper_model(std::ostream& out, const WhisperDims& d, std::uint64_t seed) {
  Writer w(out, seed);
  if (!w.ok()) return false;
  w.i32(kMagic);
  for (std::int32_t v :
       {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
        d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels, d.ftype})
    w.i32(v);

  // The filter bank's shape, n_mels rows by 201 bins, precedes its values, which go row by row.
  w.i32(d.n_mels);
  w.i32(kNfft);
  for (float f : mel_filters(d.n_mels)) w.f32(f);

  // The text tokens below the first special token; the loader names the special ones itself.
  const std::int32_t n_words = d.vocab_words >= 0   ? d.vocab_words
                               : d.n_vocab >= 51865 ? 50257
                                                    : 50256;
  w.i32(n_words);
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::string t = whisper_model_token(i);
    w.i32(static_cast<std::int32_t>(t.size()));
    w.bytes(t);
  }

  const bool half = d.ftype == 1;
  const std::int32_t a = d.n_audio_state, t = d.n_text_state;
  const float sa = 1.0f / std::sqrt(static_cast<float>(a));
  const float st = 1.0f / std::sqrt(static_cast<float>(t));
  auto norm = [&](const std::string& name, std::int32_t n) {
    // Scale 0 makes every value exactly the center, so norm weights are all 1 and biases all 0.
    w.tensor(name + ".weight", {n}, false, 1.0f, 0.0f);
    w.tensor(name + ".bias", {n}, false, 0.0f, 0.0f);
  };
  auto linear = [&](const std::string& name, std::int32_t in, std::int32_t out, bool bias) {
    // Weights lie within plus or minus 1 / sqrt(in): for in = 32 the bound is about 0.177.
    w.tensor(name + ".weight", {in, out}, half, 0.0f, 1.0f / std::sqrt(static_cast<float>(in)));
    if (bias) w.tensor(name + ".bias", {out}, false, 0.0f, 0.02f);
  };
  auto attention = [&](const std::string& name, std::int32_t n) {
    linear(name + ".query", n, n, true);
    linear(name + ".key", n, n, false);
    linear(name + ".value", n, n, true);
    linear(name + ".out", n, n, true);
  };

  w.tensor("encoder.positional_embedding", {a, d.n_audio_ctx}, false, 0.0f, 0.1f);
  w.tensor("encoder.conv1.weight", {3, d.n_mels, a}, half, 0.0f, 0.1f);
  w.tensor("encoder.conv1.bias", {1, a}, false, 0.0f, 0.02f);
  w.tensor("encoder.conv2.weight", {3, a, a}, half, 0.0f, sa);
  w.tensor("encoder.conv2.bias", {1, a}, false, 0.0f, 0.02f);
  norm("encoder.ln_post", a);
  for (std::int32_t i = 0; i < d.n_audio_layer; ++i) {
    std::string b = fmt::format("encoder.blocks.{}", i);
    norm(b + ".mlp_ln", a);
    linear(b + ".mlp.0", a, 4 * a, true);
    linear(b + ".mlp.2", 4 * a, a, true);
    norm(b + ".attn_ln", a);
    attention(b + ".attn", a);
  }

  w.tensor("decoder.positional_embedding", {t, d.n_text_ctx}, false, 0.0f, 0.1f);
  w.tensor("decoder.token_embedding.weight", {t, d.n_vocab}, half, 0.0f, st);
  norm("decoder.ln", t);
  for (std::int32_t i = 0; i < d.n_text_layer; ++i) {
    std::string b = fmt::format("decoder.blocks.{}", i);
    norm(b + ".mlp_ln", t);
    linear(b + ".mlp.0", t, 4 * t, true);
    linear(b + ".mlp.2", 4 * t, t, true);
    norm(b + ".attn_ln", t);
    attention(b + ".attn", t);
    // Decoder blocks add a cross-attention, with its own norm, to the encoder block's layout.
    norm(b + ".cross_attn_ln", t);
    attention(b + ".cross_attn", t);
  }
  // This single check catches any write that failed earlier.
  return w.ok();
}

}  // namespace tolm::test

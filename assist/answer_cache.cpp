/*
 * Turns the parts of a request that identify its answer into one byte string, then hashes that
 * string with SipHash-1-3 into a 64-bit answer-cache key. `cache_key_bytes` writes each text
 * followed by an end mark, and each list behind an 8-byte little-endian count, so different splits
 * between fields give different bytes. `cache_key` then passes those bytes to `siphash13`, which
 * runs the general `siphash` with one compression and three finalisation rounds.
 */
#include "assist/answer_cache.h"

#include <bit>
#include <cstring>
#include <string>

namespace tolm::assist {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Reads `n` bytes, at most 8, as a little-endian word; the high bytes left over stay zero, so `n`
// = 0 gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{p[i]} << (8 * i);
  return out;
}

constexpr char kEndMark = '\xFF';

void put_count(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

// The end mark keeps adjacent texts apart: question "ab" with provider "c" gives "ab\xFFc\xFF",
// while "a" with "bc" gives "a\xFFbc\xFF".
void put_text(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back(kEndMark);
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message,
                      int c_rounds, int d_rounds) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // `whole` is the length rounded down to a multiple of 8. For 13 bytes, one full word is read
  // from bytes 0 to 7, and the last 5 go into the final word.
  const std::size_t whole = message.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(message.data() + i, 8), c_rounds);
  std::uint64_t last = load_le(message.data() + whole, message.size() - whole);
  // The final word carries the length modulo 256 in its top byte, above the tail bytes; for 13
  // bytes that top byte is 0x0D.
  last |= std::uint64_t{message.size() & 0xFF} << 56;
  s.compress(last, c_rounds);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string cache_key_bytes(const CacheKeyInput& in) {
  std::string out;
  put_text(out, in.question);
  put_text(out, in.provider);
  put_text(out, in.model);
  // A flag comes before the mode byte, so a request without a mode never gives the same bytes as
  // one with a mode.
  put_count(out, in.answer_mode ? 1 : 0);
  if (in.answer_mode) out.push_back(static_cast<char>(*in.answer_mode));
  put_count(out, in.history.size());
  for (const auto& pair : in.history) {
    put_text(out, pair.question);
    put_text(out, pair.answer);
  }
  put_text(out, in.context);
  put_count(out, in.images.size());
  for (const auto& image : in.images) put_text(out, image);
  // A problem-solving or typed-chat prompt answers the same words differently.
  out.push_back(static_cast<char>(in.bare ? 1 : 0));
  out.push_back(static_cast<char>(in.chat ? 1 : 0));
  return out;
}

std::uint64_t cache_key(const CacheKeyInput& in) {
  const std::string bytes = cache_key_bytes(in);
  return siphash13(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tolm::assist

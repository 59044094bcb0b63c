#include "base/chunk_decoder.h"

#include "base/text.h"

namespace tolm::text {

namespace {

bool is_cont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// A surrogate in its three-byte form at `i`: ED, then A0..AF (high) or B0..BF (low), then a
// continuation byte.
bool surrogate_at(const unsigned char* p, std::size_t n, std::size_t i, unsigned char lo,
                  unsigned char hi) {
  return i + 2 < n && p[i] == 0xED && p[i + 1] >= lo && p[i + 1] <= hi && is_cont(p[i + 2]);
}

char32_t surrogate_value(const unsigned char* p) {
  return 0xD000 | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
}

// How many bytes at the end of `s` may start a character that a later chunk completes: a UTF-8
// sequence whose bytes so far are valid (a surrogate's included), or a high surrogate with
// nothing or the start of a low one after it.
std::size_t open_tail(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t back = 3; back <= 5 && back <= n; ++back) {
    const std::size_t i = n - back;
    if (!surrogate_at(p, n, i, 0xA0, 0xAF)) continue;
    if (back == 3 || (p[i + 3] == 0xED && (back == 4 || (p[i + 4] >= 0xB0 && p[i + 4] <= 0xBF))))
      return back;
  }
  std::size_t lead = n;
  while (lead > 0 && n - lead < 3 && is_cont(p[lead - 1])) --lead;
  if (lead == 0) return 0;
  --lead;
  const unsigned char b0 = p[lead];
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  if (b0 < 0xC2 || b0 > 0xF4 || n - lead >= len) return 0;
  if (n - lead > 1) {
    const unsigned char b1 = p[lead + 1];
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi) return 0;
  }
  return n - lead;
}

// `s` as valid UTF-8: a high surrogate followed by a low one becomes their character, any other
// surrogate and any invalid sequence U+FFFD.
void append_joined(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (surrogate_at(p, n, pos, 0xA0, 0xBF)) {
      if (p[pos + 1] <= 0xAF && surrogate_at(p, n, pos + 3, 0xB0, 0xBF)) {
        const char32_t high = surrogate_value(p + pos), low = surrogate_value(p + pos + 3);
        append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
        pos += 6;
      } else {
        append_utf8(out, kReplacement);
        pos += 3;
      }
      continue;
    }
    const std::size_t start = pos;
    bool valid = true;
    next_char(s, pos, &valid);
    if (valid) {
      out.append(s.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
}

}  // namespace

std::string ChunkDecoder::push(std::string_view chunk) {
  if (held_.empty() && is_valid_utf8(chunk)) return std::string(chunk);
  std::string s = std::move(held_);
  held_.clear();
  s.append(chunk);
  const std::size_t keep = s.size() - open_tail(s);
  held_.assign(s, keep);
  std::string out;
  out.reserve(keep);
  append_joined(out, std::string_view(s).substr(0, keep));
  return out;
}

std::string ChunkDecoder::finish() {
  std::string out;
  append_joined(out, held_);
  held_.clear();
  return out;
}

}  // namespace tolm::text

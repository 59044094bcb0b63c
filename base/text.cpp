/*
 * Decodes and encodes UTF-8 by hand, asks ICU for character classes and lowercasing, and trims,
 * counts and cuts strings by whole characters. `hide_secret` replaces each spelling of a key with
 * `kHiddenKey`. It gives every decoded byte the range of original bytes it came from, decodes
 * backslash, percent and character-reference escapes over up to three rounds, and searches each
 * result. It then merges the found ranges and rewrites the original.
 */
#include "base/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tolm::text {

namespace {

bool is_cont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

// Decodes the character at `pos`, which must be below `s.size()`, and moves `pos` past it. A
// malformed sequence gives kReplacement and leaves `pos` on the byte that broke it, or at the end.
// For example, E0 80 stops at index 1, because after E0 the second byte must be A0–BF.
char32_t next_char(std::string_view s, std::size_t& pos, bool* valid) {
  if (valid) *valid = true;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Lead byte, expected length and the allowed range of the second byte (Unicode Table 3-7).
  int len = 0;
  // Narrowing the second byte after E0, ED, F0 and F4 rejects overlong forms, surrogates and
  // values above U+10FFFF; C0, C1 and F5–FF never lead.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    if (valid) *valid = false;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    if (i >= n) {
      pos = i;
      if (valid) *valid = false;
      return kReplacement;
    }
    unsigned char b = p[i];
    bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) {
      pos = i;  // the offending byte starts the next sequence
      if (valid) *valid = false;
      return kReplacement;
    }
    // Six bits per continuation byte: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  pos = i;
  return c;
}

// Picks the length from the value's range: U+00E9 takes two bytes, 0xC0|3 and 0x80|0x29, that is
// C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Plain ASCII eight bytes at a time.
    std::uint64_t word;
    if (pos + 8 <= bytes.size() &&
        (std::memcpy(&word, bytes.data() + pos, 8), (word & 0x8080808080808080ull) == 0)) {
      pos += 8;
      continue;
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    bool valid = true;
    next_char(bytes, pos, &valid);
    if (!valid) return false;
  }
  return true;
}

// Copies valid sequences as they are and turns each malformed one into U+FFFD. Since `next_char`
// stops at the breaking byte, C3 41 gives U+FFFD and then 'A'.
std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    bool valid = true;
    next_char(bytes, pos, &valid);
    if (!valid) {
      append_utf8(out, kReplacement);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

// Uses the general categories Nd, Nl and No, so Roman numeral signs and superscript digits count
// along with 0–9.
bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Walks whole characters; a malformed byte decodes to U+FFFD, which is not white space, so
// trimming stops there.
std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_char(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

// Decodes only forward, so one pass keeps `end` just past the last non-space character; text that
// is all white space gives an empty view.
std::string_view trim_end(std::string_view s) {
  std::size_t end = 0, pos = 0;
  while (pos < s.size()) {
    bool ws = is_white_space(next_char(s, pos));
    if (!ws) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

// Counts every byte that is not a continuation byte: C3 A9 counts as one, and a stray lead byte
// also counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char b : s) count += !is_cont(b);
  return count;
}

std::string_view str_prefix_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_char(s, pos);
  return s.substr(0, pos);
}

// Lowers by root-locale rules. The first buffer has 16 spare bytes because lowering may lengthen
// text (U+0130 goes from two bytes to three). On overflow ICU gives the length needed and the
// second try uses it; any failure returns `s` unchanged.
std::string to_lower(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  std::string out(s.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                       s.data(), static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return std::string(s);
}

// Splits at LF and drops one CR before it, so CRLF and LF both work. A final newline adds no empty
// line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

namespace {

// One byte of a decoded text and the bytes of the original it was decoded from.
struct Decoded {
  unsigned char byte;
  // A half-open byte range of the original text; every byte decoded from one escape carries the
  // whole escape's range.
  std::uint32_t from, to;
};
using Spelling = std::vector<Decoded>;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hex digits of `s` from `at` (base 16), or -1.
long hex_number(const Spelling& s, std::size_t at, std::size_t digits) {
  if (at + digits > s.size()) return -1;
  long v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int h = hex_value(s[at + i].byte);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// One escape form decoded wherever it stands; everything else kept as it is. Each reader gets
// the text and a position holding the form's first character, and answers with the length it
// read (0: not this form) and the bytes it stands for. `changed` tells whether any was read.
template <class Reader>
Spelling decode(const Spelling& in, unsigned char lead, Reader read, bool& changed) {
  Spelling out;
  out.reserve(in.size());
  std::string bytes;
  for (std::size_t i = 0; i < in.size();) {
    bytes.clear();
    // Readers run only when the byte is `lead`, so each may take `s[i]` as its escape character.
    const std::size_t n = in[i].byte == lead ? read(in, i, bytes) : 0;
    if (n == 0) {
      out.push_back(in[i++]);
      continue;
    }
    // All decoded bytes span from the escape's first original byte to its last. %41 at bytes 5–7
    // becomes one 'A' with range 5 to 8, so a key match covers the whole escape.
    for (unsigned char b : bytes) out.push_back({b, in[i].from, in[i + n - 1].to});
    changed = true;
    i += n;
  }
  return out;
}

// JSON's escapes (a \uXXXX pair of surrogates as one character), and \xXX.
std::size_t backslash_escape(const Spelling& s, std::size_t i, std::string& out) {
  if (i + 1 >= s.size()) return 0;
  const unsigned char kind = s[i + 1].byte;
  switch (kind) {
    case '"':
    case '\\':
    case '/':
    case '\'':
      out += char(kind);
      return 2;
    case 'b':
      return out += '\b', 2;
    case 'f':
      return out += '\f', 2;
    case 'n':
      return out += '\n', 2;
    case 'r':
      return out += '\r', 2;
    case 't':
      return out += '\t', 2;
    case 'x': {
      const long v = hex_number(s, i + 2, 2);
      if (v < 0) return 0;
      out += char(v);
      return 4;
    }
    case 'u': {
      const long v = hex_number(s, i + 2, 4);
      if (v < 0) return 0;
      if (v >= 0xD800 && v < 0xDC00 && i + 7 < s.size() && s[i + 6].byte == '\\' &&
          s[i + 7].byte == 'u') {
        const long low = hex_number(s, i + 8, 4);
        if (low >= 0xDC00 && low < 0xE000) {
          append_utf8(out, char32_t(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00)));
          return 12;
        }
      }
      // A lone surrogate becomes U+FFFD, so the output stays valid UTF-8.
      append_utf8(out, (v >= 0xD800 && v < 0xE000) ? char32_t(0xFFFD) : char32_t(v));
      return 6;
    }
    default:
      return 0;
  }
}

// Takes either case of hex digit, so %2f and %2F both give '/'. A '%' without two hex digits is
// kept.
std::size_t percent_escape(const Spelling& s, std::size_t i, std::string& out) {
  const long v = hex_number(s, i + 1, 2);
  if (v < 0) return 0;
  out += char(v);
  return 3;
}

// &#NN; &#xHH; and the named references of the characters a key is written with.
std::size_t character_reference(const Spelling& s, std::size_t i, std::string& out) {
  // Looks for ';' within the next 11 bytes, so a name holds at most 10 characters. For example,
  // &#65; gives name "#65", value 65 and 5 bytes read.
  std::size_t end = i + 1;
  while (end < s.size() && end - i <= 10 && s[end].byte != ';') ++end;
  if (end >= s.size() || s[end].byte != ';') return 0;
  std::string name;
  for (std::size_t k = i + 1; k < end; ++k) name += char(s[k].byte);
  long v = -1;
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    v = 0;
    for (std::size_t k = hex ? 2 : 1; k < name.size() && v >= 0; ++k) {
      const int d = hex ? hex_value(static_cast<unsigned char>(name[k]))
                        : (name[k] >= '0' && name[k] <= '9' ? name[k] - '0' : -1);
      // Any value past 0x10FFFF, or any non-digit, turns `v` to -1 and ends the loop; a bare "#"
      // or "#x" is rejected below.
      v = d < 0 || v > 0x10FFFF ? -1 : v * (hex ? 16 : 10) + d;
    }
    if (name.size() == (hex ? 2u : 1u) || v > 0x10FFFF) v = -1;
  } else {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'},   {"quot", '"'},   {"apos", '\''},  {"lt", '<'},     {"gt", '>'},
        {"sol", '/'},   {"plus", '+'},   {"equals", '='}, {"lowbar", '_'}, {"period", '.'},
        {"colon", ':'}, {"hyphen", '-'}, {"dash", '-'},   {"num", '#'},    {"excl", '!'},
    };
    for (const auto& [n, ch] : kNamed)
      if (name == n) v = static_cast<unsigned char>(ch);
  }
  if (v < 0) return 0;
  append_utf8(out, char32_t(v));
  return end - i + 1;
}

// Bytes at the end of `s` that may be an escape the cut left unfinished.
std::size_t unfinished_escape(const Spelling& s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(n, 12); ++back) {
    const unsigned char lead = s[n - back].byte;
    std::size_t digits = 0;
    while (digits + 1 < back && hex_value(s[n - back + 1 + digits].byte) >= 0) ++digits;
    if (lead == '%' && back <= 2 && digits == back - 1) return back;
    if (lead == '\\' && back == 1) return back;
    if (lead == '\\' && back >= 2 && (s[n - back + 1].byte == 'u' || s[n - back + 1].byte == 'x')) {
      const std::size_t rest = back - 2;
      std::size_t hex = 0;
      while (hex < rest && hex_value(s[n - rest + hex].byte) >= 0) ++hex;
      if (hex == rest && rest < (s[n - back + 1].byte == 'u' ? 4u : 2u)) return back;
    }
    if (lead == '&') {
      bool word = true;
      for (std::size_t k = n - back + 1; k < n; ++k)
        word = word && (std::isalnum(s[k].byte) || s[k].byte == '#');
      if (word) return back;
    }
  }
  return 0;
}

}  // namespace

std::string hide_secret(std::string_view bytes, std::string_view secret, bool cut) {
  secret = trim(secret);
  if (secret.empty()) return std::string(bytes);
  // The text as it stands, then decoded again and again: a provider may echo the key escaped
  // for JSON, percent-encoded (either case of hex digit), as HTML character references, or one
  // of these inside another; every spelling of it is hidden where it stands in the original.
  Spelling spelling;
  spelling.reserve(bytes.size());
  for (std::uint32_t i = 0; i < bytes.size(); ++i)
    spelling.push_back({static_cast<unsigned char>(bytes[i]), i, i + 1});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hidden;
  // Records the original range of every full match in `s`. With `cut`, it also hides the longest
  // proper prefix of the key that ends the text just before any unfinished escape, from that
  // prefix's start to the end of the original.
  const auto look = [&](const Spelling& s) {
    for (std::size_t at = 0; at + secret.size() <= s.size(); ++at) {
      std::size_t k = 0;
      while (k < secret.size() && s[at + k].byte == static_cast<unsigned char>(secret[k])) ++k;
      if (k == secret.size()) hidden.emplace_back(s[at].from, s[at + k - 1].to);
    }
    if (!cut) return;
    // A start of the key at the very end of a text cut short, and an escape left unfinished
    // after it.
    const std::size_t open = unfinished_escape(s);
    const std::size_t end = s.size() - open;
    // Tries longest first, and only lengths shorter than the whole key, which the full search
    // already caught. With key "sk-abc" and a text ending in "sk-a", it hides from that 's' on.
    for (std::size_t n = std::min(end, secret.size() - 1); n > 0; --n) {
      bool start = true;
      for (std::size_t k = 0; k < n && start; ++k)
        start = s[end - n + k].byte == static_cast<unsigned char>(secret[k]);
      if (start) {
        hidden.emplace_back(s[end - n].from, std::uint32_t(bytes.size()));
        break;
      }
    }
  };
  look(spelling);
  using Decoder = Spelling (*)(const Spelling&, bool&);
  constexpr Decoder kDecoders[] = {
      [](const Spelling& s, bool& changed) { return decode(s, '\\', backslash_escape, changed); },
      [](const Spelling& s, bool& changed) { return decode(s, '%', percent_escape, changed); },
      [](const Spelling& s, bool& changed) { return decode(s, '&', character_reference, changed); },
  };
  for (int round = 0; round < 3; ++round) {
    bool any = false;
    for (Decoder decoder : kDecoders) {
      bool changed = false;
      Spelling next = decoder(spelling, changed);
      if (!changed) continue;
      any = true;
      spelling = std::move(next);
      look(spelling);
    }
    if (!any) break;
  }

  // After sorting by start, overlapping ranges merge into one marker while touching ones stay
  // apart: (3,8), (5,10), (10,12) give markers for 3–10 and 10–12.
  std::ranges::sort(hidden);
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t from = 0;
  for (std::size_t i = 0; i < hidden.size();) {
    auto [start, stop] = hidden[i++];
    // Overlapping spellings become one.
    while (i < hidden.size() && hidden[i].first < stop) stop = std::max(stop, hidden[i++].second);
    if (start < from) start = from;
    out.append(bytes.substr(from, start - from));
    out.append(kHiddenKey);
    from = std::max(from, stop);
  }
  out.append(bytes.substr(from));
  return out;
}

}  // namespace tolm::text

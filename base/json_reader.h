#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

// The strict reader itself, for handlers that want their calls made directly (the chat stream
// reads one chunk per token); everyone else reads through `parse_strict`.
namespace tolm::json {

// "{what} at line L column C" for the byte at `pos` (past the end: the last line's end),
// serde-style: columns counted in bytes from 1.
std::string error_at(std::string_view text, std::size_t pos, std::string_view what);

namespace detail {

template <class Handler>
class Reader {
 public:
  Reader(std::string_view text, Handler& sax, ParseOptions options)
      : s_(text), sax_(sax), opt_(options) {}

  Result<void> run() {
    if (!opt_.utf8_checked && !text::is_valid_utf8(s_))
      return tolm::fail("invalid UTF-8 in JSON text");
    skip_ws();
    if (!parse_value(0)) return tolm::fail(std::move(error_));
    skip_ws();
    if (pos_ != s_.size()) return fail_at("trailing characters");
    return {};
  }

 private:
  std::string_view s_;
  Handler& sax_;
  ParseOptions opt_;
  std::size_t pos_ = 0;
  std::string error_;
  std::string str_;  // the string being read, handed to the handler

  std::unexpected<AppError> fail_at(std::string_view what) {
    error_ = error_at(s_, pos_, what);
    return tolm::fail(error_);
  }
  bool fail(std::string_view what) {
    (void)fail_at(what);
    return false;
  }
  // The handler's answer to the event it was just given.
  bool handled(bool ok) {
    if (ok) return true;
    return fail(sax_.refusal.empty() ? std::string_view("invalid value") : sax_.refusal);
  }
  template <class Event>
  bool emit(Event event) {
    sax_.position = pos_;
    return handled(event());
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("expected ident");
    pos_ += word.size();
    return true;
  }

  bool parse_value(std::size_t depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n':
        return literal("null") && emit([&] { return sax_.null(); });
      case 't':
        return literal("true") && emit([&] { return sax_.boolean(true); });
      case 'f':
        return literal("false") && emit([&] { return sax_.boolean(false); });
      case '"':
        return string_value();
      case '[':
        return parse_array(depth + 1);
      case '{':
        return parse_object(depth + 1);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number();
        return fail("expected value");
    }
  }

  bool parse_array(std::size_t depth) {
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    ++pos_;
    if (!emit([&] { return sax_.start_array(static_cast<std::size_t>(-1)); })) return false;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return emit([&] { return sax_.end_array(); });
    }
    while (true) {
      skip_ws();
      if (!parse_value(depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') return fail("trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return emit([&] { return sax_.end_array(); });
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(std::size_t depth) {
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    ++pos_;
    if (!emit([&] { return sax_.start_object(static_cast<std::size_t>(-1)); })) return false;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return emit([&] { return sax_.end_object(); });
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      if (!key()) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      if (!parse_value(depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') return fail("trailing comma");
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return emit([&] { return sax_.end_object(); });
      }
      return fail("expected `,` or `}`");
    }
  }

  bool hex4(std::uint32_t& v) {
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return fail("EOF while parsing a string");
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return fail("invalid escape");
      }
    }
    return true;
  }

  // Skips eight bytes at a time while none of them is a quote, a backslash or a control
  // character.
  void skip_plain_words() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x; };
    while (pos_ + 8 <= s_.size()) {
      std::uint64_t w;
      std::memcpy(&w, s_.data() + pos_, 8);
      const std::uint64_t stop =
          has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w);
      if (stop & kHighs) return;
      pos_ += 8;
    }
  }

  // Reads a string into `out`, or (Keep false) only checks it.
  template <bool Keep = true>
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy a run of plain bytes at once; the text is valid UTF-8 already.
      std::size_t start = pos_;
      skip_plain_words();
      while (pos_ < s_.size()) {
        unsigned char d = static_cast<unsigned char>(s_[pos_]);
        if (d == '"' || d == '\\' || d < 0x20) break;
        ++pos_;
      }
      if constexpr (Keep) out.append(s_.data() + start, pos_ - start);
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t u = 0;
          if (!hex4(u)) return false;
          char32_t cp = u;
          const char32_t lone = opt_.keep_lone_surrogates ? u : text::kReplacement;
          if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate pairs only with an escaped low surrogate right after it.
            std::uint32_t low = 0;
            if (s_.substr(pos_, 2) == "\\u") {
              std::size_t save = pos_;
              pos_ += 2;
              if (!hex4(low)) return false;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
              } else {
                pos_ = save;  // re-read the next escape on its own
                cp = lone;
              }
            } else {
              cp = lone;
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = lone;
          }
          if constexpr (Keep) text::append_utf8(out, cp);
          continue;
        }
        default:
          --pos_;
          return fail("invalid escape");
      }
      if constexpr (Keep) out.push_back(plain);
    }
  }

  // A string value; a handler that says it skips the next text gets an empty one.
  bool string_value() {
    str_.clear();
    if constexpr (requires(const Handler& h) { h.skips_text(); }) {
      if (sax_.skips_text())
        return parse_string<false>(str_) && emit([&] { return sax_.string(str_); });
    }
    return parse_string(str_) && emit([&] { return sax_.string(str_); });
  }

  // A key; a handler with `key_text` gets a view, into the text itself when nothing is escaped.
  bool key() {
    if constexpr (requires(Handler & h, std::string_view k) { h.key_text(k); }) {
      std::size_t end = pos_ + 1;
      while (end < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[end]);
        if (c == '"') {
          std::string_view k = s_.substr(pos_ + 1, end - pos_ - 1);
          pos_ = end + 1;
          return emit([&] { return sax_.key_text(k); });
        }
        if (c == '\\' || c < 0x20) break;
        ++end;
      }
      str_.clear();
      return parse_string(str_) && emit([&] { return sax_.key_text(str_); });
    } else {
      str_.clear();
      return parse_string(str_) && emit([&] { return sax_.key(str_); });
    }
  }

  bool parse_number() {
    std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return fail("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) return fail("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        // Negative zero stays a float, as it cannot be told apart from 0 as an integer.
        if (r.ec == std::errc() && r.ptr == last && v != 0)
          return emit([&] { return sax_.number_integer(v); });
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last)
          return emit([&] { return sax_.number_unsigned(v); });
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow as an infinity the handler may refuse.
      double approx = std::strtod(std::string(first, last).c_str(), nullptr);
      if (std::isinf(approx)) {
        d = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
      } else {
        d = negative ? -0.0 : 0.0;
      }
    } else if (r.ec != std::errc()) {
      return fail("invalid number");
    }
    std::string written(first, last);
    return emit([&] { return sax_.number_float(d, written); });
  }
};

}  // namespace detail

// Reads one JSON value with only JSON white space around it into `handler` (a `Sax`), refusing a
// byte-order mark, trailing text, invalid UTF-8 and nesting deeper than `options.max_depth`.
// Lone surrogate escapes read as U+FFFD unless the options keep them. Numbers: no fraction or
// exponent reads as an integer (signed when negative, unsigned otherwise; past 64 bits as a
// float); anything else as a float; "-0" is a float. Errors end in " at line L column C".
template <class Handler>
Result<void> read_strict(std::string_view text, Handler& handler, ParseOptions options = {}) {
  return detail::Reader<Handler>(text, handler, options).run();
}

}  // namespace tolm::json

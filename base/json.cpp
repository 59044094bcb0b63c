#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace tolm::json {

namespace {

class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : s_(text), opt_(options) {}

  std::expected<Json, std::string> run() {
    if (!text::is_valid_utf8(s_)) return std::unexpected(std::string("invalid UTF-8 in JSON text"));
    skip_ws();
    Json value;
    if (!parse_value(value, 0)) return std::unexpected(error_);
    skip_ws();
    if (pos_ != s_.size()) return fail_at("trailing characters");
    return value;
  }

 private:
  std::string_view s_;
  ParseOptions opt_;
  std::size_t pos_ = 0;
  std::string error_;

  // serde-style position: "… at line L column C", columns counted in bytes from 1.
  std::unexpected<std::string> fail_at(std::string_view what) {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line, col = 0;
      } else {
        ++col;
      }
    }
    if (pos_ < s_.size()) ++col;
    error_ = fmt::format("{} at line {} column {}", what, line, col);
    return std::unexpected(error_);
  }
  bool fail(std::string_view what) {
    (void)fail_at(what);
    return false;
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

  bool parse_value(Json& out, std::size_t depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n':
        out = nullptr;
        return literal("null");
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = std::move(str);
        return true;
      }
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number(out);
        return fail("expected value");
    }
  }

  bool parse_array(Json& out, std::size_t depth) {
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    ++pos_;
    out = Json::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Json item;
      skip_ws();
      if (!parse_value(item, depth)) return false;
      out.push_back(std::move(item));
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
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(Json& out, std::size_t depth) {
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    ++pos_;
    out = Json::object();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      Json value;
      if (!parse_value(value, depth)) return false;
      auto it = out.find(key);
      if (it != out.end()) {
        if (opt_.reject_duplicate_keys) return fail(duplicate_field(key));
        *it = std::move(value);
      } else {
        out.emplace(std::move(key), std::move(value));
      }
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
        return true;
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

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        // Copy a run of plain bytes at once; the text is valid UTF-8 already.
        std::size_t start = pos_;
        while (pos_ < s_.size()) {
          unsigned char d = static_cast<unsigned char>(s_[pos_]);
          if (d == '"' || d == '\\' || d < 0x20) break;
          ++pos_;
        }
        out.append(s_.substr(start, pos_ - start));
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t u = 0;
          if (!hex4(u)) return false;
          char32_t cp = u;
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
                cp = text::kReplacement;
              }
            } else {
              cp = text::kReplacement;
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = text::kReplacement;
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  bool parse_number(Json& out) {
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
        if (r.ec == std::errc() && r.ptr == last && v != 0) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is out of range.
      double approx = std::strtod(std::string(first, last).c_str(), nullptr);
      if (std::isinf(approx)) return fail("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      return fail("invalid number");
    }
    out = d;
    return true;
  }
};

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    bool valid = true;
    char32_t c = text::next_char(s, pos, &valid);
    if (!valid) {
      text::append_utf8(out, text::kReplacement);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const Json& v, int indent, int level) {
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += fmt::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += fmt::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      out += std::isfinite(d) ? format_float(d) : "null";
      break;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(level + 1);
        write_value(out, item, indent, level + 1);
      }
      newline(level);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(level + 1);
        write_string(out, key);
        out += indent < 0 ? ":" : ": ";
        write_value(out, item, indent, level + 1);
      }
      newline(level);
      out.push_back('}');
      break;
    }
  }
}

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

template <class T>
Read<T> read_integer(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return std::unexpected(invalid_value(v, expected));
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
        return static_cast<T>(i);
    } else {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max())
        return static_cast<T>(i);
    }
    return std::unexpected(invalid_value(v, expected));
  }
  return std::unexpected(invalid_type(v, expected));
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

std::string format_float(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out by the decimal point's position.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exp = std::stoi(std::string(sci.substr(e_at + 1)));
  int length = static_cast<int>(digits.size());
  int k = exp - (length - 1);  // value = digits × 10^k
  int kk = length + k;         // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string dump_compact(const Json& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}

std::string dump_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

void append_pretty(std::string& out, const Json& value, int level) {
  write_value(out, value, 2, level);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string: {
      std::string out = "string ";
      append_debug_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", variant);
  if (expected.empty()) {
    out += "there are no variants";
  } else if (expected.size() == 1) {
    out += fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    out += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", expected[i]);
    }
  }
  return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

Read<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

Read<std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

Read<std::int64_t> read_i64(const Json& v) { return read_integer<std::int64_t>(v, "i64"); }
Read<std::int32_t> read_i32(const Json& v) { return read_integer<std::int32_t>(v, "i32"); }
Read<std::uint64_t> read_u64(const Json& v) { return read_integer<std::uint64_t>(v, "u64"); }
Read<std::uint32_t> read_u32(const Json& v) { return read_integer<std::uint32_t>(v, "u32"); }
Read<std::size_t> read_usize(const Json& v) { return read_integer<std::size_t>(v, "usize"); }

Read<double> read_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

Read<float> read_f32(const Json& v) {
  if (v.is_number()) return static_cast<float>(v.get<double>());
  return std::unexpected(invalid_type(v, "f32"));
}

Read<std::vector<std::pair<std::string, std::string>>> read_string_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.size());
  for (const auto& [key, item] : v.items()) {
    auto s = read_string(item);
    if (!s) return std::unexpected(s.error());
    out.emplace_back(key, std::move(*s));
  }
  return out;
}

Read<std::vector<std::string>> read_string_list(const Json& v) {
  return read_sequence<std::string>(v, read_string);
}

}  // namespace tolm::json

/*
 * Reads JSON text into a `Json` tree through the strict reader and writes trees back out as
 * compact or pretty text. It also builds the mismatch messages and the typed `read_*` checks.
 * `TreeBuilder` receives the reader's SAX events. It keeps a stack of open containers and a
 * pointer to the member whose key was just read, and it defers a duplicate key's refusal until
 * that member's value or container has ended. Writing recurses through `write_value`, where indent
 * -1 means compact and 2 means pretty. Strings pass through `append_string`, which copies the byte
 * runs that `plain_run_end` finds to be plain.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/json_reader.h"
#include "base/text.h"

namespace tolm::json {

namespace {

// Builds the tree, refusing floats out of range and, when asked, a key named twice.
class TreeBuilder final : public Sax {
 public:
  explicit TreeBuilder(bool reject_duplicates) : reject_duplicates_(reject_duplicates) {}

  // Moves the tree out, so it is meant to be called once, after `read_strict` has succeeded.
  Json take() { return std::move(root_); }

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  // The reader hands an overflowing literal such as 1e400 here as an infinity, and `refusal`
  // becomes the error text.
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) {
      refusal = "number out of range";
      return false;
    }
    return value(v);
  }
  bool string(string_t& v) override { return value(std::move(v)); }
  // `place` attaches the new container to its parent, or makes it the root, and its address stays
  // on top of `stack_` until the matching end event.
  bool start_object(std::size_t) override {
    stack_.push_back(place(Json::object()));
    return true;
  }
  // For a key already present, `slot_` points at the existing member, so the coming value
  // overwrites it in place: the last value wins and the first position is kept.
  bool key(string_t& k) override {
    Json& object = *stack_.back();
    auto it = object.find(k);
    if (it != object.end()) {
      // Refused once its value has been read, so the position is where that value ends.
      if (reject_duplicates_) duplicate_ = {true, std::move(k)};
      slot_ = &*it;
    } else {
      slot_ = &*object.emplace(std::move(k), nullptr).first;
    }
    return true;
  }
  // The stack is popped before `ended`, which only looks at `pending_` and not at the stack.
  bool end_object() override {
    stack_.pop_back();
    return ended();
  }
  bool start_array(std::size_t) override {
    stack_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return ended();
  }

 private:
  bool reject_duplicates_;
  Json root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;  // the member whose key was just read
  struct Duplicate {
    bool named_twice = false;
    std::string key{};
  };
  Duplicate duplicate_;             // of the member being read
  std::vector<Duplicate> pending_;  // of the open containers' own keys

  // Used for containers only. Every non-root container pushes one `pending_` entry, empty for an
  // array element and the member's `duplicate_` for an object member, so each end event pops
  // exactly its own. The root pushes none, so `ended` finds `pending_` empty when the root closes.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      pending_.emplace_back();
      return &parent.back();
    }
    *slot_ = std::move(v);
    pending_.push_back(std::exchange(duplicate_, {}));
    return slot_;
  }
  // Used for scalars. An object member's duplicate is checked right after its value, so for
  // {"a":1,"a":2} the error position falls just past the 2.
  bool value(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return true;
    }
    *slot_ = std::move(v);
    return refuse_duplicate(duplicate_);
  }
  // A container closed: its own key, if named twice, is refused now.
  bool ended() {
    if (pending_.empty()) return true;
    Duplicate duplicate = std::move(pending_.back());
    pending_.pop_back();
    return refuse_duplicate(duplicate);
  }
  // Clears the record so the same key is never reported twice.
  bool refuse_duplicate(Duplicate& duplicate) {
    if (!duplicate.named_twice) return true;
    refusal = duplicate_field(duplicate.key);
    duplicate = {};
    return false;
  }
};

// The index of the first byte at or after `i` that ends a run of plain text: a control
// character, '"', '\\' or a byte of a multi-byte character (checked before it is copied).
std::size_t plain_run_end(const char* p, std::size_t i, std::size_t n) {
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Scans 16 bytes per step while at least 16 remain.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes from 0x80 up compare below the space as well.
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    // The mask has one bit per byte, so a mask of 0b1000 means byte i+3 stops the run.
    if (const int mask = _mm_movemask_epi8(stop))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  // Scans the tail of fewer than 16 bytes, or the whole string when SSE2 is absent.
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace

// `run` marks the bytes not yet copied. Valid multi-byte characters stay inside the run, so plain
// text and valid UTF-8 are appended in one piece, and only escapes and invalid bytes break it.
void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while ((i = plain_run_end(p, i, n)) < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    // Bytes from 0x80 up stop `plain_run_end` only so that their UTF-8 can be checked here.
    if (c >= 0x80) {
      std::size_t next = i;
      bool valid = true;
      text::next_char(s, next, &valid);
      if (valid) {
        i = next;  // part of the run
        continue;
      }
      // The bytes from `i` up to `next` are written as a single U+FFFD.
      out.append(p + run, i - run);
      text::append_utf8(out, text::kReplacement);
      run = i = next;
      continue;
    }
    out.append(p + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    // The escaped byte is consumed, and copying resumes after it.
    run = ++i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

namespace {

// `level` is the nesting depth: each inner line is indented `indent * level` spaces. In compact
// mode `newline` writes nothing. Pretty {"a":[1]} becomes "{\n  \"a\": [\n    1\n  ]\n}".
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
      // JSON has no literal for NaN or infinity, so both are written as null.
      out += std::isfinite(d) ? format_float(d) : "null";
      break;
    }
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      // An empty container stays on one line in both forms.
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
        append_string(out, key);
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
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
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
    // T's maximum is positive, so widening it to uint64 is exact.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return fail(invalid_value(v, expected));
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
    return fail(invalid_value(v, expected));
  }
  return fail(invalid_type(v, expected));
}

}  // namespace

std::string error_at(std::string_view text, std::size_t pos, std::string_view what) {
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line, col = 0;
    } else {
      ++col;
    }
  }
  // The byte at `pos` itself is counted here, which makes columns start at 1.
  if (pos < text.size()) ++col;
  return fmt::format("{} at line {} column {}", what, line, col);
}

Result<Json> parse_strict(std::string_view text, ParseOptions options) {
  TreeBuilder tree(options.reject_duplicate_keys);
  // `TRY` returns early with the reader's error, so a partly built tree is never returned.
  TRY(read_strict(text, tree, options));
  return tree.take();
}

std::string format_float(double value) {
  // Zero is handled before `to_chars` so that the sign of -0.0 survives.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out by the decimal point's position.
  char buf[64];
  // Without a precision, scientific `to_chars` gives the shortest digits that read back as the
  // same double.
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
  // `stoi` accepts the exponent's sign, e.g. "+20" gives 20.
  int exp = std::stoi(std::string(sci.substr(e_at + 1)));
  int length = static_cast<int>(digits.size());
  int k = exp - (length - 1);  // value = digits × 10^k
  int kk = length + k;         // position of the decimal point
  // An integer short enough to print in full: 100 is "1e+02", digits "1", k=2, kk=3, giving
  // "100.0". 1e15 (kk=16) prints in full, but 1e16 (kk=17) falls to the exponent form.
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

// The value's first line gets no indent, since the caller places it. Its inner lines get
// 2*(level+1) spaces and its closing bracket gets 2*level.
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
  // Reached only for a type tag that none of the cases above names.
  return "value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

// With three or more names the list is joined by commas, e.g. "unknown variant `x`, expected one
// of `a`, `b`, `c`".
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
  return fail(invalid_type(v, "a boolean"));
}

Read<std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(invalid_type(v, "a string"));
}

Read<std::int64_t> read_i64(const Json& v) {
  return read_integer<std::int64_t>(v, "i64");
}
Read<std::int32_t> read_i32(const Json& v) {
  return read_integer<std::int32_t>(v, "i32");
}
Read<std::uint64_t> read_u64(const Json& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
Read<std::uint32_t> read_u32(const Json& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
Read<std::size_t> read_usize(const Json& v) {
  return read_integer<std::size_t>(v, "usize");
}

// Any number is accepted, integers included, and converted to double.
Read<double> read_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return fail(invalid_type(v, "f64"));
}

// The double is narrowed to float by a plain cast.
Read<float> read_f32(const Json& v) {
  if (v.is_number()) return static_cast<float>(v.get<double>());
  return fail(invalid_type(v, "f32"));
}

// Pairs keep the object's key order. `TRY` makes the first non-string value's "invalid type" error
// the result.
Read<std::vector<std::pair<std::string, std::string>>> read_string_map(const Json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.size());
  for (const auto& [key, item] : v.items()) {
    out.emplace_back(key, TRY(read_string(item)));
  }
  return out;
}

Read<std::vector<std::string>> read_string_list(const Json& v) {
  return read_sequence<std::string>(v, read_string);
}

}  // namespace tolm::json

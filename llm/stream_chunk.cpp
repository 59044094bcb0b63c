#include "llm/stream_chunk.h"

#include "base/text.h"

namespace tolm::llm {

namespace {

constexpr int kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool chunk(StreamChunk& out) {
    ws();
    if (!object(
            [&](std::string_view key) -> int {
              if (key == "choices") return 0;
              return -1;
            },
            [&](int) { return choices(out); }, 1))
      return false;
    if (!seen_choices_) return false;
    ws();
    return pos_ == s_.size();
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  bool seen_choices_ = false;
  std::string key_;

  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  void ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Walks an object; `field` maps a key to a listed field index or -1 (ignored), `value` reads a
  // listed field. A listed field met twice fails.
  template <class Field, class Value>
  bool object(Field field, Value value, int depth) {
    if (depth > kMaxDepth || !at('{')) return false;
    ++pos_;
    unsigned seen = 0;
    ws();
    if (at('}')) {
      ++pos_;
      return true;
    }
    while (true) {
      ws();
      if (!at('"')) return false;
      std::string_view key;
      if (!key_string(key)) return false;
      ws();
      if (!at(':')) return false;
      ++pos_;
      ws();
      int index = field(key);
      if (index >= 0) {
        if (seen & (1u << index)) return false;
        seen |= 1u << index;
        if (!value(index)) return false;
      } else if (!skip_value(depth)) {
        return false;
      }
      ws();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at('}')) {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool choices(StreamChunk& out) {
    seen_choices_ = true;
    if (!at('[')) return false;
    ++pos_;
    ws();
    if (at(']')) {
      ++pos_;
      return true;
    }
    while (true) {
      ws();
      StreamChoice scratch;
      StreamChoice& target = out.choice_count == 0 ? out.first : scratch;
      if (!choice(target)) return false;
      ++out.choice_count;
      ws();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at(']')) {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool choice(StreamChoice& out) {
    bool has_delta = false;
    bool ok = object(
        [](std::string_view key) -> int {
          if (key == "delta") return 0;
          if (key == "finish_reason") return 1;
          return -1;
        },
        [&](int index) {
          if (index == 0) {
            has_delta = true;
            return delta(out.delta);
          }
          return optional_string(out.finish_reason);
        },
        3);
    return ok && has_delta;
  }

  bool delta(Delta& out) {
    return object(
        [](std::string_view key) -> int {
          if (key == "content") return 0;
          if (key == "reasoning") return 1;
          if (key == "reasoning_content") return 2;
          return -1;
        },
        [&](int index) {
          switch (index) {
            case 0:
              return optional_string(out.content);
            case 1:
              return optional_string(out.reasoning);
            default:
              return optional_string(out.reasoning_content);
          }
        },
        4);
  }

  bool optional_string(std::optional<std::string>& out) {
    if (at('n')) return literal("null");
    if (!at('"')) return false;
    std::string value;
    if (!string(value)) return false;
    out = std::move(value);
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A key without escapes is a view into the payload; one with escapes is decoded into `key_`.
  bool key_string(std::string_view& key) {
    std::size_t start = pos_ + 1;
    std::size_t p = start;
    while (p < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[p]);
      if (c == '"') {
        key = s_.substr(start, p - start);
        pos_ = p + 1;
        return true;
      }
      if (c == '\\' || c < 0x20) break;
      ++p;
    }
    key_.clear();
    if (!string(key_)) return false;
    key = key_;
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // At the opening quote. `out` is null when the value is only checked.
  bool string(std::string& out) { return string_impl(&out); }
  bool skip_string() { return string_impl(nullptr); }

  bool string_impl(std::string* out) {
    ++pos_;
    while (true) {
      std::size_t start = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (out) out->append(s_.data() + start, pos_ - start);
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return false;  // control character
      ++pos_;
      if (pos_ >= s_.size()) return false;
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
          if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate pairs only with an escaped low surrogate right after it; a lone
            // one reads as U+FFFD, as everywhere else in our JSON reading.
            cp = text::kReplacement;
            if (s_.substr(pos_, 2) == "\\u") {
              std::size_t save = pos_;
              pos_ += 2;
              std::uint32_t low = 0;
              if (!hex4(low)) return false;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
              } else {
                pos_ = save;
              }
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = text::kReplacement;
          }
          if (out) text::append_utf8(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
  }

  bool number() {
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (at('-')) ++pos_;
    if (!digit()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (at('.')) {
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    return true;
  }

  bool skip_value(int depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '"':
        return skip_string();
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case '{':
        return object([](std::string_view) { return -1; }, [](int) { return true; }, depth + 1);
      case '[': {
        if (depth + 1 > kMaxDepth) return false;
        ++pos_;
        ws();
        if (at(']')) {
          ++pos_;
          return true;
        }
        while (true) {
          ws();
          if (!skip_value(depth + 1)) return false;
          ws();
          if (at(',')) {
            ++pos_;
            continue;
          }
          if (at(']')) {
            ++pos_;
            return true;
          }
          return false;
        }
      }
      default:
        return number();
    }
  }
};

}  // namespace

std::optional<StreamChunk> read_stream_chunk(std::string_view payload) {
  StreamChunk chunk;
  Reader reader(payload);
  if (!reader.chunk(chunk)) return std::nullopt;
  return chunk;
}

}  // namespace tolm::llm

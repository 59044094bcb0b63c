/*
 * Pulls XML events one at a time from a document held in memory or read from a stream. `next`
 * inspects at least `kLookahead` bytes and sends each kind of markup to its own parser. Markup
 * that must be seen whole goes through `held`, which runs the parser again after `more` has read
 * further whenever the parser fails near the end of the bytes at hand. Text is cut wherever the
 * held bytes end. Every failure passes through `fail`, which stores the message and sets `done_`,
 * so each later call to `next` returns that same error. Element names borrow from `data_` and stay
 * valid only until the next read.
 */
#include "prep/xml_pull.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tolm::prep {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Every byte from 0x80 up is accepted, so multi-byte UTF-8 names pass without being decoded.
bool is_name_start(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b == ':' || b >= 0x80;
}

bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

Result<XmlEvent> XmlPull::fail(std::string message) {
  // The offset counts from the start of the whole stream: `dropped_` adds the bytes already
  // discarded to the position in what is held.
  error_ = fmt::format("{} at byte {}", message, dropped_ + pos_);
  done_ = true;
  return tolm::fail(error_);
}

bool XmlPull::more() {
  if (eof_) return false;
  constexpr std::size_t kPiece = 64 * 1024;
  // What is consumed goes; the rest moves to the front.
  const std::size_t kept = data_.size() - pos_;
  std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
  dropped_ += pos_;
  pos_ = 0;
  // The buffer doubles, or grows to fit the kept bytes plus one piece, whichever is larger. For
  // example, with 100 KiB kept and a 128 KiB buffer it becomes max(256, 164) = 256 KiB. Earlier
  // views into `data_` become invalid here.
  if (buffer_.size() < kept + kPiece) buffer_.resize(std::max(buffer_.size() * 2, kept + kPiece));
  const auto got = source_(std::span<char>(buffer_.data() + kept, buffer_.size() - kept));
  const std::size_t n = got.value_or(0);
  data_ = std::string_view(buffer_.data(), kept + n);
  // A read failure also counts as the end of the stream, so `want` stops looping. The message in
  // `error_` lets callers tell a failure apart from a real end.
  if (n == 0) eof_ = true;
  if (!got) error_ = "the document could not be read";
  return n > 0;
}

void XmlPull::want(std::size_t n) {
  while (data_.size() - pos_ < n && more()) {
  }
}

// The longest look-ahead of any check, so a failure further from the end than this is real.
constexpr std::size_t kLookahead = 9;  // "<!DOCTYPE"

template <typename Parse>
Result<XmlEvent> XmlPull::held(Parse parse) {
  std::size_t start = pos_;
  while (true) {
    auto event = parse();
    // A success is returned, and so is any failure once the stream has ended. A failure that stops
    // more than `kLookahead` bytes before the end of what is held cannot be caused by a cut piece,
    // so it is also returned.
    if (event || eof_ || pos_ + kLookahead < data_.size()) return event;
    if (data_.size() - start >= kMaxMarkupBytes)
      return fail(fmt::format("markup longer than {} bytes", kMaxMarkupBytes));
    // The failed attempt went through `fail`, which set `error_` and `done_`. Both are cleared so
    // that the parse can be tried again.
    error_.clear();
    done_ = false;
    // `more` drops everything before `pos_`, so rewinding to the start of the markup keeps it in
    // the buffer. That start then moves to offset 0.
    pos_ = start;
    if (!more() && !error_.empty()) return fail(error_);
    start = pos_;
  }
}

void XmlPull::skip_space() {
  while (pos_ < data_.size() && is_space(data_[pos_])) ++pos_;
}

std::string_view XmlPull::read_name() {
  const std::size_t start = pos_;
  if (pos_ >= data_.size() || !is_name_start(data_[pos_])) return {};
  while (pos_ < data_.size() && is_name_char(data_[pos_])) ++pos_;
  return data_.substr(start, pos_ - start);
}

bool XmlPull::skip_past(std::string_view close) {
  while (true) {
    const std::size_t at = data_.find(close, pos_);
    if (at != std::string_view::npos) {
      pos_ = at + close.size();
      return true;
    }
    // Only what may begin `close` is kept.
    pos_ = std::max(pos_, data_.size() - std::min(data_.size(), close.size() - 1));
    if (!more()) return false;
  }
}

// A document type may hold an internal subset in brackets, with quoted literals and comments
// that contain `>`. Held whole.
bool XmlPull::skip_doctype() {
  int depth = 0;
  while (pos_ < data_.size()) {
    const char c = data_[pos_];
    std::size_t end = pos_ + 1;
    // A quoted literal or a comment is jumped over whole, so a `>` or a bracket inside it does not
    // end the declaration. An unclosed one gives npos and stops the scan.
    if (c == '"' || c == '\'') {
      end = data_.find(c, pos_ + 1);
      if (end != std::string_view::npos) ++end;
    } else if (data_.substr(pos_).starts_with("<!--")) {
      end = data_.find("-->", pos_ + 4);
      if (end != std::string_view::npos) end += 3;
    } else {
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      // Only a `>` outside every bracketed subset ends the declaration.
      if (c == '>' && depth == 0) {
        pos_ = end;
        return true;
      }
    }
    if (end == std::string_view::npos) break;
    pos_ = end;
  }
  // Setting `pos_` to the end makes `held` treat this failure as running out of bytes and read
  // more before parsing again.
  pos_ = data_.size();
  return false;
}

Result<XmlEvent> XmlPull::start_tag() {
  ++pos_;  // '<'
  const std::string_view name = read_name();
  if (name.empty()) return fail("expected an element name after '<'");
  while (true) {
    // Recorded before the space is skipped: an attribute must follow white space. For example, `<a
    // b='1'c='2'>` fails at `c`.
    const bool spaced = pos_ < data_.size() && is_space(data_[pos_]);
    skip_space();
    if (pos_ >= data_.size()) return fail(fmt::format("unclosed start tag <{}>", name));
    if (data_[pos_] == '>') {
      // Only start tags count toward the depth, because an empty-element tag closes itself and is
      // never pushed onto `open_`.
      if (open_.size() == kMaxDepth)
        return fail(fmt::format("elements nested deeper than {}", kMaxDepth));
      ++pos_;
      open_.emplace_back(name);
      return XmlEvent{XmlEvent::Kind::Start, name};
    }
    if (data_.substr(pos_).starts_with("/>")) {
      pos_ += 2;
      return XmlEvent{XmlEvent::Kind::Empty, name};
    }
    if (!spaced) return fail(fmt::format("expected white space before an attribute of <{}>", name));
    const std::string_view attr = read_name();
    if (attr.empty()) return fail(fmt::format("bad attribute in <{}>", name));
    skip_space();
    if (pos_ >= data_.size() || data_[pos_] != '=')
      return fail(fmt::format("expected '=' after attribute {}", attr));
    ++pos_;
    skip_space();
    if (pos_ >= data_.size() || (data_[pos_] != '"' && data_[pos_] != '\''))
      return fail(fmt::format("expected a quoted value for attribute {}", attr));
    const char quote = data_[pos_];
    const std::size_t end = data_.find(quote, pos_ + 1);
    if (end == std::string_view::npos) {
      // Moving to the end lets `held` retry when the closing quote simply has not arrived yet.
      pos_ = data_.size();
      return fail(fmt::format("unterminated value of attribute {}", attr));
    }
    // Attribute values are checked and then passed over; no event reports them.
    if (data_.substr(pos_ + 1, end - pos_ - 1).find('<') != std::string_view::npos)
      return fail(fmt::format("'<' in the value of attribute {}", attr));
    pos_ = end + 1;
  }
}

Result<XmlEvent> XmlPull::end_tag() {
  pos_ += 2;  // "</"
  const std::string_view name = read_name();
  if (name.empty()) return fail("expected an element name after '</'");
  skip_space();
  if (pos_ >= data_.size() || data_[pos_] != '>')
    return fail(fmt::format("unclosed end tag </{}>", name));
  if (open_.empty()) return fail(fmt::format("end tag </{}> without a start tag", name));
  // End tags must close elements in the exact reverse order they opened. For example, `<a><b></a>`
  // fails here with "expected </b>, found </a>".
  if (open_.back() != name)
    return fail(fmt::format("expected </{}>, found </{}>", open_.back(), name));
  ++pos_;
  open_.pop_back();
  return XmlEvent{XmlEvent::Kind::End, name};
}

Result<XmlEvent> XmlPull::next() {
  if (done_) {
    if (!error_.empty()) return tolm::fail(error_);
    return XmlEvent{};
  }
  while (true) {
    // Nine bytes are enough for every `starts_with` test below, so a prefix such as "<![CDATA[" is
    // never judged on part of itself.
    want(kLookahead);
    if (!error_.empty()) return fail(error_);
    if (pos_ >= data_.size()) break;
    const std::string_view rest = data_.substr(pos_);
    if (rest[0] == '&') {
      return held([this]() -> Result<XmlEvent> {
        const std::size_t start = pos_ + 1;
        std::size_t end = start;
        while (end < data_.size() && (is_name_char(data_[end]) || data_[end] == '#')) ++end;
        // A name still running when the held bytes end places `pos_` at the end, so `held` reads
        // more and tries again instead of reporting the failure.
        if (end >= data_.size()) pos_ = end;  // ran into the end of what is at hand
        if (end == start || end >= data_.size() || data_[end] != ';')
          return fail("unterminated or empty reference");
        pos_ = end + 1;
        return XmlEvent{XmlEvent::Kind::Reference, data_.substr(start, end - start)};
      });
    }
    // The character here is neither '<' nor '&', so the run holds at least one byte.
    if (rest[0] != '<') {
      // What is at hand of the run; the rest of a streamed one comes as the next event.
      const std::string_view at_hand = data_.substr(pos_);
      const auto* lt = static_cast<const char*>(std::memchr(at_hand.data(), '<', at_hand.size()));
      const std::size_t before_lt = lt ? std::size_t(lt - at_hand.data()) : at_hand.size();
      const auto* amp = static_cast<const char*>(std::memchr(at_hand.data(), '&', before_lt));
      // The run stops at the first '&' that comes before the first '<'. With neither in the held
      // bytes, all of them are taken.
      const std::size_t stop = pos_ + (amp ? std::size_t(amp - at_hand.data()) : before_lt);
      const std::string_view run = data_.substr(pos_, stop - pos_);
      pos_ = stop;
      return XmlEvent{XmlEvent::Kind::Text, run};
    }
    if (rest.starts_with("<?")) {
      if (!skip_past("?>"))
        return fail(error_.empty() ? "unterminated processing instruction" : error_);
    } else if (rest.starts_with("<!--")) {
      // The opening dashes are passed first, so "<!-->" is not closed by its own "--".
      pos_ += 4;
      if (!skip_past("-->")) return fail(error_.empty() ? "unterminated comment" : error_);
    } else if (rest.starts_with("<![CDATA[")) {
      // A CDATA section is skipped like a comment, so its content produces no Text event.
      if (!skip_past("]]>")) return fail(error_.empty() ? "unterminated CDATA section" : error_);
    } else if (rest.starts_with("<!DOCTYPE")) {
      auto skipped = held([this]() -> Result<XmlEvent> {
        if (!skip_doctype()) return fail("unterminated document type");
        return XmlEvent{};
      });
      // A successful skip yields an Eof-kind event, which is discarded before the loop moves on to
      // the markup that follows.
      if (!skipped) return skipped;
    } else if (rest.starts_with("</")) {
      return held([this] { return end_tag(); });
    } else {
      return held([this] { return start_tag(); });
    }
  }
  // Once the input ends, every start tag must have been closed.
  if (!open_.empty()) return fail(fmt::format("document ends inside <{}>", open_.back()));
  done_ = true;
  return XmlEvent{};
}

void append_reference(std::string& out, std::string_view reference) {
  if (reference.starts_with('#')) {
    std::string_view digits = reference.substr(1);
    int base = 10;
    if (digits.starts_with('x')) {
      digits.remove_prefix(1);
      base = 16;
    }
    if (digits.empty()) return;
    std::uint32_t value = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return;
      value = value * base + d;
      // Stopping as soon as the value passes 0x10FFFF keeps it within 32 bits: the largest next
      // step is 0x10FFFF × 16 + 15.
      if (value > 0x10FFFF) return;
    }
    // NUL and the surrogate range 0xD800–0xDFFF are not scalar values a character can be. For
    // example, "#x41" gives 65, which is appended as "A".
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return;
    text::append_utf8(out, value);
    return;
  }
  if (reference == "lt") out += '<';
  if (reference == "gt") out += '>';
  if (reference == "amp") out += '&';
  if (reference == "apos") out += '\'';
  if (reference == "quot") out += '"';
}

}  // namespace tolm::prep

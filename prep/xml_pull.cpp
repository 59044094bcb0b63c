#include "prep/xml_pull.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tolm::prep {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_name_start(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b == ':' || b >= 0x80;
}

bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::expected<XmlEvent, std::string> XmlPull::fail(std::string message) {
  error_ = fmt::format("{} at byte {}", message, pos_);
  done_ = true;
  return std::unexpected(error_);
}

void XmlPull::skip_space() {
  while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
}

std::string_view XmlPull::read_name() {
  const std::size_t start = pos_;
  if (pos_ >= doc_.size() || !is_name_start(doc_[pos_])) return {};
  while (pos_ < doc_.size() && is_name_char(doc_[pos_])) ++pos_;
  return doc_.substr(start, pos_ - start);
}

bool XmlPull::skip_past(std::string_view close) {
  const std::size_t at = doc_.find(close, pos_);
  if (at == std::string_view::npos) return false;
  pos_ = at + close.size();
  return true;
}

// A document type may hold an internal subset in brackets, with quoted literals and comments
// that contain `>`.
bool XmlPull::skip_doctype() {
  int depth = 0;
  while (pos_ < doc_.size()) {
    const char c = doc_[pos_];
    if (c == '"' || c == '\'') {
      const std::size_t end = doc_.find(c, pos_ + 1);
      if (end == std::string_view::npos) return false;
      pos_ = end + 1;
    } else if (doc_.substr(pos_).starts_with("<!--")) {
      if (!skip_past("-->")) return false;
    } else {
      ++pos_;
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      if (c == '>' && depth == 0) return true;
    }
  }
  return false;
}

std::expected<XmlEvent, std::string> XmlPull::start_tag() {
  ++pos_;  // '<'
  const std::string_view name = read_name();
  if (name.empty()) return fail("expected an element name after '<'");
  while (true) {
    const bool spaced = pos_ < doc_.size() && is_space(doc_[pos_]);
    skip_space();
    if (pos_ >= doc_.size()) return fail(fmt::format("unclosed start tag <{}>", name));
    if (doc_[pos_] == '>') {
      ++pos_;
      open_.push_back(name);
      return XmlEvent{XmlEvent::Kind::Start, name};
    }
    if (doc_.substr(pos_).starts_with("/>")) {
      pos_ += 2;
      return XmlEvent{XmlEvent::Kind::Empty, name};
    }
    if (!spaced) return fail(fmt::format("expected white space before an attribute of <{}>", name));
    const std::string_view attr = read_name();
    if (attr.empty()) return fail(fmt::format("bad attribute in <{}>", name));
    skip_space();
    if (pos_ >= doc_.size() || doc_[pos_] != '=')
      return fail(fmt::format("expected '=' after attribute {}", attr));
    ++pos_;
    skip_space();
    if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\''))
      return fail(fmt::format("expected a quoted value for attribute {}", attr));
    const char quote = doc_[pos_];
    const std::size_t end = doc_.find(quote, pos_ + 1);
    if (end == std::string_view::npos)
      return fail(fmt::format("unterminated value of attribute {}", attr));
    if (doc_.substr(pos_ + 1, end - pos_ - 1).find('<') != std::string_view::npos)
      return fail(fmt::format("'<' in the value of attribute {}", attr));
    pos_ = end + 1;
  }
}

std::expected<XmlEvent, std::string> XmlPull::end_tag() {
  pos_ += 2;  // "</"
  const std::string_view name = read_name();
  if (name.empty()) return fail("expected an element name after '</'");
  skip_space();
  if (pos_ >= doc_.size() || doc_[pos_] != '>')
    return fail(fmt::format("unclosed end tag </{}>", name));
  if (open_.empty()) return fail(fmt::format("end tag </{}> without a start tag", name));
  if (open_.back() != name)
    return fail(fmt::format("expected </{}>, found </{}>", open_.back(), name));
  ++pos_;
  open_.pop_back();
  return XmlEvent{XmlEvent::Kind::End, name};
}

std::expected<XmlEvent, std::string> XmlPull::next() {
  if (done_) {
    if (!error_.empty()) return std::unexpected(error_);
    return XmlEvent{};
  }
  while (pos_ < doc_.size()) {
    const std::string_view rest = doc_.substr(pos_);
    if (rest[0] == '&') {
      const std::size_t start = pos_ + 1;
      std::size_t end = start;
      while (end < doc_.size() && (is_name_char(doc_[end]) || doc_[end] == '#')) ++end;
      if (end == start || end >= doc_.size() || doc_[end] != ';')
        return fail("unterminated or empty reference");
      pos_ = end + 1;
      return XmlEvent{XmlEvent::Kind::Reference, doc_.substr(start, end - start)};
    }
    if (rest[0] != '<') {
      const std::size_t end = doc_.find_first_of("<&", pos_);
      const std::size_t stop = end == std::string_view::npos ? doc_.size() : end;
      const std::string_view run = doc_.substr(pos_, stop - pos_);
      pos_ = stop;
      return XmlEvent{XmlEvent::Kind::Text, run};
    }
    if (rest.starts_with("<?")) {
      if (!skip_past("?>")) return fail("unterminated processing instruction");
    } else if (rest.starts_with("<!--")) {
      pos_ += 4;
      if (!skip_past("-->")) return fail("unterminated comment");
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skip_past("]]>")) return fail("unterminated CDATA section");
    } else if (rest.starts_with("<!DOCTYPE")) {
      if (!skip_doctype()) return fail("unterminated document type");
    } else if (rest.starts_with("</")) {
      return end_tag();
    } else {
      return start_tag();
    }
  }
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
      if (value > 0x10FFFF) return;
    }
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

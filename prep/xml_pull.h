#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// A small pull tokenizer for XML held in memory. It reports element names as written (prefix
// included), keeps text untrimmed, reports each entity or character reference apart from the
// text around it, and checks that every end tag closes the open start tag. Comments, CDATA, the
// XML declaration, processing instructions and a document type are read and skipped.
namespace tolm::prep {

struct XmlEvent {
  enum class Kind { Start, End, Empty, Text, Reference, Eof };
  Kind kind = Kind::Eof;
  // Start, End, Empty: the element name. Text: the characters between markup. Reference: what
  // stands between `&` and `;` ("amp", "#65", "#x41").
  std::string_view value;
};

class XmlPull {
 public:
  // `doc` must outlive the tokenizer and the events it hands out.
  explicit XmlPull(std::string_view doc) : doc_(doc) {}

  // The next event, or the reason the document is not well formed. After Eof or an error every
  // call answers the same again.
  std::expected<XmlEvent, std::string> next();

 private:
  std::expected<XmlEvent, std::string> fail(std::string message);
  // Skips past `close`, which must follow; false when the document ends first.
  bool skip_past(std::string_view close);
  bool skip_doctype();
  std::expected<XmlEvent, std::string> start_tag();
  std::expected<XmlEvent, std::string> end_tag();
  std::string_view read_name();
  void skip_space();

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::string error_;
  bool done_ = false;
};

// Appends the character a reference stands for: a numeric reference naming a Unicode scalar
// value (other than NUL), or one of lt, gt, amp, apos, quot. Anything else appends nothing.
void append_reference(std::string& out, std::string_view reference);

}  // namespace tolm::prep

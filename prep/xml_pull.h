#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// A small pull tokenizer for XML, held in memory or read as a stream. It reports element names as
// written (prefix included), keeps text untrimmed, reports each entity or character reference
// apart from the text around it, and checks that every end tag closes the open start tag.
// Comments, CDATA, the XML declaration, processing instructions and a document type are read and
// skipped. A stream is held a piece at a time: text comes in as many events as it takes, and only
// a tag, a reference or a document type is held whole.
namespace tolm::prep {

struct XmlEvent {
  enum class Kind { Start, End, Empty, Text, Reference, Eof };
  Kind kind = Kind::Eof;
  // Start, End, Empty: the element name. Text: characters between markup (a run may come in
  // several pieces). Reference: what stands between `&` and `;` ("amp", "#65", "#x41").
  std::string_view value;
};

// The next piece of a streamed document, written into `into`: its length, 0 at the document's end,
// or nothing when reading failed. Pieces end between characters.
using XmlSource = std::function<std::optional<std::size_t>(std::span<char> into)>;

class XmlPull {
 public:
  // Elements open at once, at most; each is remembered until it closes.
  static constexpr std::size_t kMaxDepth = 1024;
  // A tag, a reference or a document type, at most.
  static constexpr std::size_t kMaxMarkupBytes = 1 << 20;

  // `doc` must outlive the tokenizer.
  explicit XmlPull(std::string_view doc) : data_(doc), eof_(true) {}
  explicit XmlPull(XmlSource source) : source_(std::move(source)) {}

  // The next event, valid until the next call, or the reason the document is not well formed
  // (or, for a stream, could not be read). After Eof or an error every call answers the same
  // again.
  Result<XmlEvent> next();

 private:
  Result<XmlEvent> fail(std::string message);
  // Reads more of a stream, dropping what has been consumed; false at its end or on failure.
  bool more();
  // Reads until `n` bytes from the current position are at hand or the stream ends.
  void want(std::size_t n);
  // Markup that must be at hand whole: parsed again with more of the stream while it runs into
  // the end of what is held.
  template <typename Parse>
  Result<XmlEvent> held(Parse parse);
  // Skips past `close`, which must follow, reading on as needed; false when the document ends
  // first.
  bool skip_past(std::string_view close);
  bool skip_doctype();
  Result<XmlEvent> start_tag();
  Result<XmlEvent> end_tag();
  std::string_view read_name();
  void skip_space();

  XmlSource source_;
  std::string buffer_;       // a stream's bytes at hand
  std::string_view data_;    // the bytes at hand: the document, or the filled part of `buffer_`
  std::size_t pos_ = 0;      // in `data_`
  std::size_t dropped_ = 0;  // bytes of the stream before `data_`
  bool eof_ = false;
  std::vector<std::string> open_;
  std::string error_;
  bool done_ = false;
};

// Appends the character a reference stands for: a numeric reference naming a Unicode scalar
// value (other than NUL), or one of lt, gt, amp, apos, quot. Anything else appends nothing.
void append_reference(std::string& out, std::string_view reference);

}  // namespace tolm::prep

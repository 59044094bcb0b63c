#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

// Plain text of a Word (.docx) document: the runs of its main part, one line break after each
// paragraph. Nothing is trimmed or squeezed here.
namespace tolm::prep {

// The main part is read as a stream and never held whole; one that inflates past this is refused
// (a small archive can inflate to gigabytes).
inline constexpr std::uint64_t kDocxPartMaxBytes = 256ull << 20;
// A Word document is a few dozen archive entries, one more per embedded picture or object; the
// entry table of an archive with many more costs time and memory before anything is read, so
// such an archive is refused from its count alone.
inline constexpr std::uint64_t kDocxMaxEntries = 10'000;

// Receives the text piece by piece, each piece whole characters; answering false stops the
// reading there, unread (what follows is neither parsed nor checked).
using TextSink = std::function<bool(std::string_view piece)>;

// Blocking. Errors are context errors: "could not read '{path}': {why}", "'{path}' is not a
// .docx file" or "bad docx xml: {why}".
Result<void> read_docx_text(std::string_view path, const TextSink& sink);
// The whole text.
Result<std::string> read_docx_text(std::string_view path);

// The text of a document part already in memory (valid UTF-8); errors as above.
Result<std::string> docx_part_text(std::string_view xml);

}  // namespace tolm::prep

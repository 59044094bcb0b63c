#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

// Plain text of a Word (.docx) document: the runs of its main part, one line break after each
// paragraph. Nothing is trimmed or squeezed here.
namespace tolm::prep {

// The main part is decompressed whole into memory; a larger one is refused (a small archive can
// inflate to gigabytes).
inline constexpr std::uint64_t kDocxPartMaxBytes = 256ull << 20;

// Blocking. Errors are context errors: "could not read '{path}': {why}", "'{path}' is not a
// .docx file" or "bad docx xml: {why}".
std::expected<std::string, AppError> read_docx_text(std::string_view path);

// The text of a document part already in memory (valid UTF-8); errors as above.
std::expected<std::string, AppError> docx_part_text(std::string_view xml);

}  // namespace tolm::prep

#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolm::prep {

// The plain text of every page of a PDF held in memory, pages joined by a line break; the reason
// when the document cannot be read. In this process: the helper program and the fuzzer call it.
Result<std::string> pdf_text(std::string_view data);

// The name of the helper program that runs `pdf_text` for the program.
inline constexpr std::string_view kPdfHelperName = "tolm-pdf-text";

// `pdf_text` in the helper program, a process of its own under memory and processor-time limits
// that grow with the document's size. The document library can need far more than that for a
// small damaged file (a 178-byte file made it build a table of a gigabyte for minutes); such a
// document is refused as damaged instead. Blocking.
Result<std::string> pdf_text_isolated(std::string_view data);

// The helper is looked for beside the running program; a host elsewhere (a test binary in the
// build tree) names it here first. Lets go of a helper held.
void set_pdf_helper(std::filesystem::path path);

// Opens the helper where `pdf_text_isolated` finds it now and runs that file from then on: an
// update that replaces the helper while the program runs (the package manager, or the program's
// own update before its restart) leaves it the reader of its own release. Called at start.
void hold_pdf_helper();

// Where the helper lies for a program at `executable`: beside it in the build tree, else where
// the install rules put it.
std::filesystem::path pdf_helper_for(const std::filesystem::path& executable);

}  // namespace tolm::prep

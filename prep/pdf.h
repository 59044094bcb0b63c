#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolm::prep {

// The plain text of every page of a PDF held in memory, pages joined by a line break; the reason
// when the document cannot be read.
std::expected<std::string, std::string> pdf_text(std::string_view data);

}  // namespace tolm::prep

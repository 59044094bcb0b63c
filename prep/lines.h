#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

// Small text and file-name rules that context documents and skill packs share.
namespace tolm::prep {

using text::split_lines;

// What follows the last dot of the file name, as written; empty when the name has no dot, starts
// with its only dot (".md") or ends with one.
std::string file_extension(const std::filesystem::path& path);

}  // namespace tolm::prep

#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Small text and file-name rules that context documents and skill packs share.
namespace tolm::prep {

// The lines of `text`: split at LF, one CR removed at each line's end, no final empty line after
// a closing LF.
std::vector<std::string_view> split_lines(std::string_view text);

// What follows the last dot of the file name, as written; empty when the name has no dot, starts
// with its only dot (".md") or ends with one.
std::string file_extension(const std::filesystem::path& path);

}  // namespace tolm::prep

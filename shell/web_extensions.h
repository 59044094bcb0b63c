#pragma once

#include <filesystem>

#include "base/error.h"

namespace tolm::shell {

// The request filter's file name inside its folder.
inline constexpr std::string_view kRequestFilterName = "tolm_request_filter.so";

// The folder of the request filter that the web processes load: `given` when set, else found
// from the executable's folder (beside it in the build tree, or where the install rules put it).
// An error says why none can be loaded: no folder, or a filter of another release, which must
// not run inside a program it was not built with.
Result<std::filesystem::path> web_extensions_dir(const std::filesystem::path& given,
                                                 const std::filesystem::path& executable);

}  // namespace tolm::shell

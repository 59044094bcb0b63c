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

// A copy of the request filter in `dir`, made now in a folder of its own below `private_dir`
// (which only this copy of the program uses): that folder, for the web processes to load the
// filter from. A web process started later, after an update replaced the files under the running
// program, then loads the filter of the program's own release, not the new one. An error when
// the filter cannot be read or copied, or is not of this release.
Result<std::filesystem::path> copy_web_extensions(const std::filesystem::path& dir,
                                                  const std::filesystem::path& private_dir);

}  // namespace tolm::shell

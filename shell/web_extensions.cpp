#include "shell/web_extensions.h"

#include "base/release.h"

namespace tolm::shell {

Result<std::filesystem::path> web_extensions_dir(const std::filesystem::path& given,
                                                 const std::filesystem::path& executable) {
  std::error_code ec;
  std::optional<std::filesystem::path> found;
  if (!given.empty()) {
    if (std::filesystem::is_directory(given, ec)) found = given;
  } else {
    const auto bin = executable.parent_path();
    for (const auto& dir : {bin / "web-extensions", bin / TOLM_WEB_EXTENSIONS_FROM_BIN}) {
      if (std::filesystem::is_directory(dir, ec)) {
        found = dir.lexically_normal();
        break;
      }
    }
  }
  if (!found) return fail("web request filter not found");
  if (auto wrong = release::mismatch(*found / kRequestFilterName, "the web request filter"))
    return fail(std::move(*wrong));
  return *found;
}

}  // namespace tolm::shell

#include "shell/web_extensions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"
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

Result<std::filesystem::path> copy_web_extensions(const std::filesystem::path& dir,
                                                  const std::filesystem::path& private_dir) {
  const auto filter = dir / kRequestFilterName;
  // What is copied is what was checked.
  auto data = paths::read_file(filter);
  if (!data) return fail(fmt::format("the web request filter {} cannot be read", filter.string()));
  if (auto wrong = release::mismatch_of(*data, filter, "the web request filter"))
    return fail(std::move(*wrong));
  const auto copy_dir = private_dir / "request-filter";
  if (::mkdir(copy_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot make {}: {}", copy_dir.string(), std::strerror(errno)));
  // A web process of the copy before a restart may still have the last one loaded: a new file
  // takes its name, and that one lives on until its process ends.
  if (auto written = paths::write_file_atomic(copy_dir / kRequestFilterName, *data, 0644); !written)
    return fail(fmt::format("cannot copy the web request filter to {}: {}", copy_dir.string(),
                            written.error().display()));
  return copy_dir;
}

}  // namespace tolm::shell

/*
 * copy_as_release finds the running release's mark in a built file and overwrites only the version
 * characters inside it, so the file keeps its size; build_version and other_release supply
 * versions for tests.
 */
#include "tests/support/release_mark.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/paths.h"
#include "base/release.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {

void copy_as_release(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string_view version) {
  std::string data = paths::read_file(from).value_or("");
  const std::string mark = TOLM_RELEASE_MARK_START + std::string(release::current()) + "\x7f";
  const auto at = data.find(mark);
  if (at == std::string::npos || version.size() != release::current().size())
    throw std::runtime_error("no release mark of the same length to change in " + from.string());
  // Replaces exactly version.size() characters just after the start marker, so every later byte
  // stays at its offset.
  data.replace(at + std::string_view(TOLM_RELEASE_MARK_START).size(), version.size(), version);
  write_file(to, data);
  // The copy takes the source's permissions so an executable copy stays executable.
  std::filesystem::permissions(to, std::filesystem::status(from).permissions());
}

std::string build_version() {
  const char* version = std::getenv("TOLM_BUILD_VERSION");
  return version ? version : "";
}

std::string other_release() {
  std::string version(release::current());
  // Only the last character changes: "1.4.0" becomes "1.4.1", and any other last character becomes
  // "0", so the length stays the same.
  version.back() = version.back() == '0' ? '1' : '0';
  return version;
}

}  // namespace tolm::test

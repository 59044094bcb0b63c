#include "base/release.h"

#include <fmt/format.h>

#include "base/paths.h"

namespace tolm::release {

namespace {

std::optional<std::string> mark_in(std::string_view data) {
  constexpr std::string_view kStart = TOLM_RELEASE_MARK_START;
  constexpr std::size_t kLongest = 64;
  constexpr std::string_view kVersionCharacters =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-";
  for (auto at = data.find(kStart); at != std::string_view::npos; at = data.find(kStart, at + 1)) {
    const auto from = at + kStart.size();
    const auto end = data.find('\x7f', from);
    if (end == std::string_view::npos || end == from || end - from > kLongest) continue;
    // The start of a mark also appears where a program looks for one; only a version ends it.
    const auto version = data.substr(from, end - from);
    if (version.find_first_not_of(kVersionCharacters) == std::string_view::npos)
      return std::string(version);
  }
  return std::nullopt;
}

}  // namespace

std::string_view current() {
  return TOLM_VERSION;
}

std::optional<std::string> of_file(const std::filesystem::path& file) {
  const auto data = paths::read_file(file);
  return data ? mark_in(*data) : std::nullopt;
}

std::optional<std::string> mismatch(const std::filesystem::path& file, std::string_view what) {
  const auto data = paths::read_file(file);
  // A file that cannot be read is left to its use, which says why it failed.
  if (!data) return std::nullopt;
  const auto found = mark_in(*data);
  if (found && *found == current()) return std::nullopt;
  if (!found)
    return fmt::format("{} {} is not from Tolm {}; install Tolm again", what, file.string(),
                       current());
  return fmt::format("{} {} is from Tolm {}, not {}; install Tolm again", what, file.string(),
                     *found, current());
}

}  // namespace tolm::release

#include "base/release.h"

#include <fmt/format.h>

#include "base/paths.h"

// The running program carries the mark too, so that a program file replaced by an update can be
// told from the one that runs.
[[gnu::used]] static const char kReleaseMark[] = TOLM_RELEASE_MARK;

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

std::filesystem::path running_program() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Replaced by an update: the link names the old file, which is gone.
  constexpr std::string_view kGone = " (deleted)";
  if (path.ends_with(kGone)) path.resize(path.size() - kGone.size());
  return path;
}

std::optional<std::string> mismatch(const std::filesystem::path& file, std::string_view what,
                                    const std::filesystem::path& program) {
  const auto data = paths::read_file(file);
  // A file that cannot be read is left to its use, which says why it failed.
  if (!data) return std::nullopt;
  return mismatch_of(*data, file, what, program);
}

std::optional<std::string> mismatch_of(std::string_view data, const std::filesystem::path& file,
                                       std::string_view what,
                                       const std::filesystem::path& program) {
  const auto found = mark_in(data);
  if (found && *found == current()) return std::nullopt;
  const auto program_release = program.empty() ? std::nullopt : of_file(program);
  if (program_release && *program_release != current()) return "Tolm was updated — restart Tolm";
  if (!found)
    return fmt::format("{} {} is not from Tolm {}; install Tolm again", what, file.string(),
                       current());
  return fmt::format("{} {} is from Tolm {}, not {}; install Tolm again", what, file.string(),
                     *found, current());
}

}  // namespace tolm::release

#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolm::paths {

inline constexpr std::string_view kAppIdentifier = "software.tolm.app";
inline constexpr std::string_view kFormerIdentifier = "dev.tavik.app";

// `$XDG_DATA_HOME`, else `$HOME/.local/share`; "unknown path" when neither is set.
Result<std::filesystem::path> data_home();
// The app-data folder (not created here).
Result<std::filesystem::path> app_data_dir();
// The former identifier's folder beside it.
Result<std::filesystem::path> former_app_data_dir();
// `$XDG_CACHE_HOME`, else `$HOME/.cache`; "unknown path" when neither is set.
Result<std::filesystem::path> cache_home();
// The XDG download folder, else `~/Downloads`; only an existing folder counts.
std::optional<std::filesystem::path> downloads_dir();

// Creates `dir` and its parents; a folder created here gets mode 0700.
Result<void> create_private_dir(const std::filesystem::path& dir);
// As `create_private_dir`, and `dir` itself is made 0700 also when it already existed (a
// migrated folder keeps the mode it had).
Result<void> create_owned_private_dir(const std::filesystem::path& dir);

// Whole-file read; nothing when the file cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Moves `path` aside, byte for byte, as "NAME.bad-YYYYMMDD-HHMMSS" in the same folder (the
// local time of `when`; "-2", "-3", … added when that name is taken). The new path.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path,
                                        std::chrono::system_clock::time_point when);

// A temporary file in `path`'s folder holding `content`, synced, with `mode`; its path. What
// `write_file_atomic` renames over `path`, for callers that rename several files together.
Result<std::filesystem::path> write_file_beside(const std::filesystem::path& path,
                                                std::string_view content, unsigned mode);

// Replaces `path` whole: a temporary file in the same folder, written, synced and renamed over
// the old one, so a reader sees either the old content or the new. New files get `mode`.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               unsigned mode = 0600);

}  // namespace tolm::paths

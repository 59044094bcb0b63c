#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Which release a program or library of ours belongs to. Each file the program runs or loads
// beside itself (the PDF reader, the web request filter) carries its release as a mark in its
// data, so the program can turn away one of another release (left by an update that did not
// replace it, or copied in by hand) before using it, without running or loading it.
//
// A file carries the mark with
//   [[gnu::used]] static const char kReleaseMark[] = TOLM_RELEASE_MARK;
// built with TOLM_VERSION defined as the release's version text.
#define TOLM_RELEASE_MARK_START "\x7ftolm-release:"
#define TOLM_RELEASE_MARK TOLM_RELEASE_MARK_START TOLM_VERSION "\x7f"

namespace tolm::release {

// The running program's release.
std::string_view current();

// The release whose mark `file` carries; nothing when it carries none or cannot be read.
std::optional<std::string> of_file(const std::filesystem::path& file);

// The running program's file as it was started: where an update puts the new release's program.
std::filesystem::path running_program();

// Why `file` (which the program calls `what`, e.g. "the PDF reader") must not be used by this
// release; nothing when it carries this release's mark, or cannot be read at all (its use then
// says why). When `program` (the running program's file) holds another release by now, an update
// replaced the files under the running program, and a restart is what helps; otherwise the
// install itself is mixed, and installing again is.
std::optional<std::string> mismatch(const std::filesystem::path& file, std::string_view what,
                                    const std::filesystem::path& program = running_program());

// The same for the contents `data` of `file`, read already.
std::optional<std::string> mismatch_of(std::string_view data, const std::filesystem::path& file,
                                       std::string_view what,
                                       const std::filesystem::path& program = running_program());

}  // namespace tolm::release

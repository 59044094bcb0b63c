#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolm::test {

// Copies a program or library of ours with the release in its mark (base/release.h) changed to
// `version`, which must be as long as the one it replaces so that the file stays whole: the same
// file as another release would carry it.
void copy_as_release(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string_view version);

// The version the build gives the program (CMake's project version), which the tests' launcher
// passes as TOLM_BUILD_VERSION; empty when a test runs without it.
std::string build_version();

// A release other than the running one, its version as long: one that copy_as_release can mark.
std::string other_release();

}  // namespace tolm::test

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// An update replaces an install of the program as a whole. The program, its PDF reader, its web
// request filter, desktop entry, icons, metainfo and manual page belong to one release; an update
// that replaced only the executable left the others of the old release beside it. So an update
// package carries every file of the release, and they go in together: either all of them, or,
// when any step fails, none (the old set stays as it was).
namespace tolm::shell::updater {

// Where an install made by the install rules (`make install`) lists the files it put below its
// prefix, one absolute path a line; an update writes it anew.
inline constexpr std::string_view kInstallRecord = "lib/tolm/installed-files";
// Where the install rules list the folders they made below the prefix, one absolute path a line,
// so that the uninstall takes them away again; an update adds those it makes.
inline constexpr std::string_view kFolderRecord = "lib/tolm/installed-folders";
// In the desktop entry of an update package, where the installed program's path goes.
inline constexpr std::string_view kExecPlaceholder = "@TOLM_EXEC@";
// A package, or the release it unpacks to, larger than this is refused rather than held in
// memory.
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

// One file of a release: its path below the install prefix ("bin/tolm"), its bytes and mode.
struct ReleaseFile {
  std::string path;
  std::string content;
  unsigned mode = 0644;
};

// A copy of the program that the install rules put in place: the program at <prefix>/bin/<name>
// and the files that the install's record names, as paths below the prefix.
struct Install {
  std::filesystem::path prefix;
  std::string program;  // "bin/tolm"
  std::vector<std::string> files;
};

// Whether `path` names a file below the prefix: relative, of plain names (never ".." or "."), and
// without control characters, which the install's records cut their lines and fields at.
bool is_install_path(std::string_view path);

// The install that the program at `program` is part of, or why there is none to update.
Result<Install> find_install(const std::filesystem::path& program);

// A folder of the install that this user cannot write (and so no update can change), if any.
std::optional<std::filesystem::path> unwritable_folder(const Install& install);

// The files of an update package: a zip archive of a release's install tree, paths below the
// prefix. Refused unless every entry is a plain file under a relative path inside the prefix,
// `program` is among them and none of the files the install keeps about itself (its records, an
// update's journal) is.
Result<std::vector<ReleaseFile>> read_package(std::string_view package, std::string_view program);

// Puts `release` in place of `install`'s files. An update that did not end before is finished or
// taken back first (shell/update_journal.h). Then a journal of this one is written; each new file
// is written and synced beside its place; all are renamed in, the program last; files of the old
// release that the new one lacks go afterwards. When a step fails, the files already renamed in
// are put back and the new ones removed, so the old set stays whole. The desktop entry gets the
// program's installed path for `kExecPlaceholder`, and the record is written anew as part of the
// same step.
Result<> install_release(const Install& install, std::vector<ReleaseFile> release);

// The points of an install where a test may end the process, to see what the next start or
// update makes of it: after the `index`th file was written beside its place, before the `index`th
// rename (the count of files: after the last one), and once the journal says every file is in
// place (index 0).
enum class InstallStep { Staged, Renaming, Finishing };
using InstallStepHook = void (*)(InstallStep step, std::size_t index);
void set_install_step_hook(InstallStepHook hook);

}  // namespace tolm::shell::updater

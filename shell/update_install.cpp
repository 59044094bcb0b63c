#include "shell/update_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "base/paths.h"
#include "shell/update_journal.h"

namespace tolm::shell::updater {

namespace fs = std::filesystem;

namespace {

// Leaves room for many more files than a release has, while a damaged or hostile listing is
// turned away before anything is read.
constexpr zip_int64_t kMaxEntries = 10'000;

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

bool is_install_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // The records and the journal hold one path a line, their fields apart by tabs.
  if (std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return false;
  while (true) {
    const auto slash = path.find('/');
    const auto name = path.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

bool is_desktop_entry(std::string_view path) {
  return path.starts_with("share/applications/") && path.ends_with(".desktop");
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::atomic<InstallStepHook> g_step_hook{nullptr};

void step(InstallStep at, std::size_t index) {
  if (auto hook = g_step_hook.load()) hook(at, index);
}

std::unexpected<AppError> failed(const fs::path& path, std::string_view why) {
  return fail(fmt::format("could not install the update: {}: {}", path.string(), why));
}

void sync_folder(const fs::path& folder) {
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes a new file under the name the journal gave it, synced.
Result<> write_new(const fs::path& path, std::string_view content, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failed(path, errno_text(errno));
  int err = 0;
  while (!content.empty() && err == 0) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return failed(path, errno_text(err));
  return {};
}

// The folders below the prefix that the files of `release` need and that are not there yet,
// parents first.
std::vector<std::string> missing_folders(const fs::path& prefix,
                                         const std::vector<ReleaseFile>& release) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::error_code ec;
  for (const auto& file : release) {
    std::vector<std::string> chain;
    for (fs::path folder = fs::path(file.path).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      if (fs::is_directory(prefix / folder, ec)) break;
      chain.push_back(folder.string());
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      if (seen.insert(*it).second) out.push_back(*it);
  }
  return out;
}

// Puts the journal's files in: each written beside its place, then all renamed in, each old file
// kept aside under a second name until the end. Undone by the journal when a step fails.
Result<> put_in(const fs::path& prefix, Journal& journal, const std::vector<ReleaseFile>& release) {
  std::error_code ec;
  for (const auto& folder : journal.made)
    if (::mkdir((prefix / folder).c_str(), 0755) != 0 &&
        !(errno == EEXIST && fs::is_directory(prefix / folder, ec)))
      return failed(prefix / folder, errno_text(errno));
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < release.size(); ++i) {
    const fs::path place = prefix / journal.files[i].place;
    TRY(write_new(place.parent_path() / journal.files[i].staged, release[i].content,
                  release[i].mode));
    folders.insert(place.parent_path());
    step(InstallStep::Staged, i);
  }
  // The new files' names are on disk before the journal says that renaming began.
  for (const auto& folder : folders) sync_folder(folder);
  TRY(mark_phase(prefix, Journal::Phase::Renaming));
  journal.phase = Journal::Phase::Renaming;

  for (std::size_t i = 0; i < journal.files.size(); ++i) {
    step(InstallStep::Renaming, i);
    const auto& file = journal.files[i];
    const fs::path place = prefix / file.place;
    const fs::path staged = place.parent_path() / file.staged;
    const fs::path aside = place.parent_path() / file.aside;
    if (file.had_old) {
      // A second name for the old file: the place is never empty, not even for a moment; a file
      // system without hard links moves it aside instead.
      if (::link(place.c_str(), aside.c_str()) != 0 && ::rename(place.c_str(), aside.c_str()) != 0)
        return failed(place, errno_text(errno));
    }
    if (::rename(staged.c_str(), place.c_str()) != 0) return failed(place, errno_text(errno));
  }
  step(InstallStep::Renaming, journal.files.size());
  TRY(mark_phase(prefix, Journal::Phase::Finishing));
  journal.phase = Journal::Phase::Finishing;
  step(InstallStep::Finishing, 0);
  return {};
}

}  // namespace

Result<Install> find_install(const fs::path& program) {
  const fs::path bin = program.parent_path();
  const std::string not_installed = fmt::format(
      "Tolm at {} was not put there by its install rules, so there is no install to update; "
      "install the new release the way this copy was installed",
      program.string());
  if (!program.is_absolute() || bin.filename() != "bin") return fail(not_installed);
  Install install;
  install.prefix = bin.parent_path();
  install.program = "bin/" + program.filename().string();
  const fs::path record_path = install.prefix / kInstallRecord;
  const auto record = paths::read_file(record_path);
  if (!record) return fail(not_installed);

  // The record names files by the prefix they were installed with; the program's line says
  // which that was.
  std::vector<std::string> lines;
  std::istringstream in(*record);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  const std::string tail = "/" + install.program;
  const auto program_line =
      std::ranges::find_if(lines, [&](const std::string& line) { return line.ends_with(tail); });
  if (program_line == lines.end())
    return fail(fmt::format("the install record {} does not name {}", record_path.string(),
                            install.program));
  const std::string recorded_prefix =
      program_line->substr(0, program_line->size() - tail.size()) + "/";
  for (const auto& line : lines) {
    // Files outside the prefix are left alone, as the uninstall leaves them.
    if (!line.starts_with(recorded_prefix)) continue;
    std::string below = line.substr(recorded_prefix.size());
    if (is_install_path(below)) install.files.push_back(std::move(below));
  }
  return install;
}

std::optional<fs::path> unwritable_folder(const Install& install) {
  std::set<fs::path> folders = {(install.prefix / kInstallRecord).parent_path()};
  for (const auto& file : install.files) folders.insert((install.prefix / file).parent_path());
  std::error_code ec;
  for (const auto& folder : folders) {
    if (!fs::is_directory(folder, ec)) continue;  // made by the update, or not at all
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) return folder;
  }
  return std::nullopt;
}

Result<std::vector<ReleaseFile>> read_package(std::string_view package, std::string_view program) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) return fail("the update package is not a zip archive: " + zip_error_text(&error));
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    return fail("the update package is not a zip archive: " + zip_error_text(&error));
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0 || count > kMaxEntries) return fail("the update package lists too many files");
  std::vector<ReleaseFile> files;
  std::set<std::string> names;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE))
      return fail("the update package is damaged");
    std::string name = stat.name;
    if (name.ends_with('/')) continue;  // a folder: made as its files need it
    if (!is_install_path(name))
      return fail(fmt::format("the update package names a file outside the install: {}", name));
    if (name == kInstallRecord || name == kFolderRecord || name == kUpdateJournal ||
        name == kUpdateJournalDraft)
      return fail(
          fmt::format("the update package holds {}, which the install writes itself", name));
    if (!names.insert(name).second)
      return fail(fmt::format("the update package holds {} twice", name));
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
      return fail(fmt::format("the update package's {} is encrypted", name));
    ReleaseFile file;
    file.path = name;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      const unsigned mode = attributes >> 16;
      if ((mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG)
        return fail(fmt::format("the update package's {} is not a plain file", name));
      // As the install rules make them: no set-id or sticky bits, nobody else may write.
      file.mode = mode & 0755;
    }
    total += stat.size;
    if (total > kMaxPackageBytes) return fail("the update is too large");
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), i, 0));
    if (!entry) return fail(fmt::format("the update package's {} cannot be read", name));
    // Taken as it comes rather than sized by the entry's own word: a few bytes of header may
    // claim a gigabyte.
    char piece[64 << 10];
    zip_int64_t got;
    while ((got = zip_fread(entry.get(), piece, sizeof piece)) > 0) {
      if (file.content.size() + std::uint64_t(got) > stat.size) break;
      file.content.append(piece, std::size_t(got));
    }
    if (got != 0 || file.content.size() != stat.size)
      return fail(fmt::format("the update package's {} cannot be read", name));
    files.push_back(std::move(file));
  }
  if (!names.contains(std::string(program)))
    return fail(fmt::format("the update package holds no {}", program));
  return files;
}

Result<> install_release(const Install& given, std::vector<ReleaseFile> release) {
  const fs::path program_path = given.prefix / given.program;
  // An update that did not end leaves the install as it was before it, or as it meant to.
  auto recovered = TRY(recover_update(program_path));
  const Install install = recovered ? TRY(find_install(program_path)) : given;

  std::set<std::string> new_files;
  std::string record;
  std::ranges::sort(release, {}, &ReleaseFile::path);
  for (auto& file : release) {
    if (is_desktop_entry(file.path))
      replace_all(file.content, kExecPlaceholder, program_path.string());
    new_files.insert(file.path);
    record += (install.prefix / file.path).string() + "\n";
  }
  release.push_back({std::string(kInstallRecord), std::move(record), 0644});
  // The program last: until every other file is in, a start finds the old one.
  std::ranges::stable_partition(
      release, [&](const ReleaseFile& file) { return file.path != install.program; });

  Journal journal;
  journal.made = missing_folders(install.prefix, release);
  for (const auto& file : release) {
    if (!is_install_path(file.path)) return failed(install.prefix / file.path, "not a file name");
    journal.files.push_back(plan_file(install.prefix, file.path, file.content));
  }
  // Files of the old release that the new one no longer has.
  for (const auto& file : install.files)
    if (!new_files.contains(file)) journal.drops.push_back(file);
  TRY(write_journal(install.prefix, journal));

  if (auto put = put_in(install.prefix, journal, release); !put) {
    // Once renaming began, the next start must take it back rather than finish it, whatever
    // state this leaves.
    if (journal.phase == Journal::Phase::Renaming &&
        mark_phase(install.prefix, Journal::Phase::Undoing))
      journal.phase = Journal::Phase::Undoing;
    undo_update(install.prefix, journal);
    return put;
  }
  finish_update(install.prefix, journal);
  return {};
}

void set_install_step_hook(InstallStepHook hook) {
  g_step_hook.store(hook);
}

}  // namespace tolm::shell::updater

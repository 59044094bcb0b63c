#include "shell/update_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "base/paths.h"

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

// A relative path of plain names: nothing that leaves the prefix or names it itself.
bool inside_prefix(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  while (true) {
    const auto slash = path.find('/');
    const auto name = path.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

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

fs::path aside_name(const fs::path& place, std::string_view kind) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return place.parent_path() /
         fmt::format(".{}.{}-{:016x}", place.filename().string(), kind, random());
}

void sync_folder(const fs::path& folder) {
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The state of one install step: what it made, so that a failure can take it back.
class Transaction {
 public:
  explicit Transaction(fs::path prefix) : prefix_(std::move(prefix)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!done_) roll_back();
  }

  // Writes `file` beside its place, making the folders it needs.
  Result<> stage(const ReleaseFile& file) {
    const fs::path place = prefix_ / file.path;
    TRY(make_folders(place.parent_path()));
    auto written = paths::write_file_beside(place, file.content, file.mode);
    if (!written) return failed(place, written.error().display());
    staged_.push_back({place, *written, std::nullopt});
    return {};
  }

  // Renames every staged file into its place, keeping the file it replaces aside.
  Result<> commit() {
    for (auto& s : staged_) {
      struct stat st {};
      if (::lstat(s.place.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        // A second name for the old file: the place is never empty, not even for a moment.
        const fs::path aside = aside_name(s.place, "old");
        if (::link(s.place.c_str(), aside.c_str()) == 0) {
          s.aside = aside;
        } else if (::rename(s.place.c_str(), aside.c_str()) == 0) {
          // A file system without hard links.
          s.aside = aside;
        } else {
          return failed(s.place, errno_text(errno));
        }
      }
      if (::rename(s.staged.c_str(), s.place.c_str()) != 0) {
        const int err = errno;
        // The old file is still in its place under its second name, or is put back there.
        if (s.aside) {
          if (::access(s.place.c_str(), F_OK) == 0)
            ::unlink(s.aside->c_str());
          else
            ::rename(s.aside->c_str(), s.place.c_str());
          s.aside.reset();
        }
        return failed(s.place, errno_text(err));
      }
      s.in_place = true;
    }
    return {};
  }

  // The step went through: what was kept aside goes.
  void finish() {
    done_ = true;
    std::set<fs::path> folders;
    for (const auto& s : staged_) {
      if (s.aside) ::unlink(s.aside->c_str());
      folders.insert(s.place.parent_path());
    }
    for (const auto& folder : folders) sync_folder(folder);
  }

 private:
  struct Staged {
    fs::path place;
    fs::path staged;
    std::optional<fs::path> aside;
    bool in_place = false;
  };

  Result<> make_folders(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    if (folder == prefix_ || !folder.has_parent_path()) return failed(folder, "no such folder");
    TRY(make_folders(folder.parent_path()));
    if (::mkdir(folder.c_str(), 0755) != 0) return failed(folder, errno_text(errno));
    made_.push_back(folder);
    return {};
  }

  static std::unexpected<AppError> failed(const fs::path& path, std::string_view why) {
    return fail(fmt::format("could not install the update: {}: {}", path.string(), why));
  }

  // Puts the old set back: each replaced file from aside, each new one removed.
  void roll_back() {
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
      if (it->in_place) {
        if (it->aside)
          ::rename(it->aside->c_str(), it->place.c_str());
        else
          ::unlink(it->place.c_str());
      } else {
        ::unlink(it->staged.c_str());
      }
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  }

  fs::path prefix_;
  std::vector<Staged> staged_;
  std::vector<fs::path> made_;
  bool done_ = false;
};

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
    if (inside_prefix(below)) install.files.push_back(std::move(below));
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
    if (!inside_prefix(name))
      return fail(fmt::format("the update package names a file outside the install: {}", name));
    if (name == kInstallRecord)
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

Result<> install_release(const Install& install, std::vector<ReleaseFile> release) {
  const std::string program_path = (install.prefix / install.program).string();
  std::set<std::string> new_files;
  std::string record;
  std::ranges::sort(release, {}, &ReleaseFile::path);
  for (auto& file : release) {
    if (is_desktop_entry(file.path)) replace_all(file.content, kExecPlaceholder, program_path);
    new_files.insert(file.path);
    record += (install.prefix / file.path).string() + "\n";
  }
  release.push_back({std::string(kInstallRecord), std::move(record), 0644});
  // The program last: until every other file is in, a start finds the old one.
  std::ranges::stable_partition(
      release, [&](const ReleaseFile& file) { return file.path != install.program; });

  Transaction step(install.prefix);
  for (const auto& file : release) TRY(step.stage(file));
  TRY(step.commit());
  step.finish();

  // Files of the old release that the new one no longer has.
  for (const auto& file : install.files)
    if (!new_files.contains(file)) ::unlink((install.prefix / file).c_str());
  return {};
}

}  // namespace tolm::shell::updater

#include "shell/update_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "base/paths.h"
#include "shell/update_install.h"

namespace tolm::shell::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "tolm update journal 1";
constexpr std::string_view kStagedKind = "new";
constexpr std::string_view kAsideKind = "old";
constexpr std::size_t kNameHexDigits = 16;

std::string_view phase_word(Journal::Phase phase) {
  switch (phase) {
    case Journal::Phase::Staging:
      return "staging";
    case Journal::Phase::Renaming:
      return "renaming";
    case Journal::Phase::Finishing:
      return "finishing";
    case Journal::Phase::Undoing:
      return "undoing";
  }
  return "";
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void sync_folder(const fs::path& folder) {
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool all_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ".NAME.KIND-<16 hex digits>": the names an update gives what it writes beside NAME or keeps
// aside; NAME when `hidden` is one.
std::optional<std::string_view> update_name_of(std::string_view hidden, std::string_view kind) {
  const std::size_t tail = 1 + kind.size() + 1 + kNameHexDigits;  // ".new-" and the digits
  if (hidden.size() < 1 + 1 + tail || hidden.front() != '.') return std::nullopt;
  const auto suffix = hidden.substr(hidden.size() - tail);
  if (suffix.substr(0, kind.size() + 2) != fmt::format(".{}-", kind) ||
      !all_hex(suffix.substr(kind.size() + 2)))
    return std::nullopt;
  return hidden.substr(1, hidden.size() - 1 - tail);
}

// ".NAME.tmp<digits>": what an update of an earlier release wrote beside NAME.
std::optional<std::string_view> earlier_update_name_of(std::string_view hidden) {
  const auto at = hidden.rfind(".tmp");
  if (hidden.size() < 2 || hidden.front() != '.' || at == std::string_view::npos || at < 2)
    return std::nullopt;
  const auto digits = hidden.substr(at + 4);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return hidden.substr(1, at - 1);
}

// The file that `hidden` was written beside or kept aside from by an update, if it is one.
std::optional<std::string_view> leftover_of(std::string_view hidden) {
  for (auto kind : {kStagedKind, kAsideKind})
    if (auto name = update_name_of(hidden, kind)) return name;
  return earlier_update_name_of(hidden);
}

// FNV-1a, 64 bits, as 16 hex digits: enough to tell the update's own file from another release's.
std::string digest_of(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

std::string hidden_name(std::string_view name, std::string_view kind, std::uint64_t n) {
  return fmt::format(".{}.{}-{:016x}", name, kind, n);
}

Result<> write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::unexpected<AppError> journal_failed(const fs::path& path, std::string_view why) {
  return fail(fmt::format("could not install the update: {}: {}", path.string(), why));
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

Result<Journal> parse_journal(std::string_view text, const fs::path& path) {
  auto damaged = [&](std::string_view line) {
    return fail(fmt::format("the update journal {} is not one this program writes: {}",
                            path.string(), line));
  };
  Journal journal;
  bool header = false, renaming = false, finishing = false, undoing = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // A last line cut short was being appended when the update ended: it did not happen.
    if (end == std::string_view::npos) break;
    const auto line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!header) {
      if (line != kHeader) return damaged(line);
      header = true;
      continue;
    }
    const auto f = fields(line);
    if (f.size() == 1 && f[0] == phase_word(Journal::Phase::Renaming)) {
      renaming = true;
    } else if (f.size() == 1 && f[0] == phase_word(Journal::Phase::Finishing)) {
      finishing = true;
    } else if (f.size() == 1 && f[0] == phase_word(Journal::Phase::Undoing)) {
      undoing = true;
    } else if (f.size() == 2 && f[0] == "made" && is_install_path(f[1])) {
      journal.made.emplace_back(f[1]);
    } else if (f.size() == 2 && f[0] == "drop" && is_install_path(f[1])) {
      journal.drops.emplace_back(f[1]);
    } else if ((f.size() == 5 || f.size() == 6) && f[0] == "file" && is_install_path(f[1]) &&
               (f[4] == "old" || f[4] == "new")) {
      const std::string name = fs::path(std::string(f[1])).filename().string();
      // Only names of the update's own making, in the place's folder, are ever removed.
      if (update_name_of(f[2], kStagedKind) != name || update_name_of(f[3], kAsideKind) != name)
        return damaged(line);
      const std::string_view digest = f.size() == 6 ? f[5] : "";
      if (f.size() == 6 && (digest.size() != kNameHexDigits || !all_hex(digest)))
        return damaged(line);
      journal.files.push_back({std::string(f[1]), std::string(f[2]), std::string(f[3]),
                               f[4] == "old", std::string(digest)});
    } else {
      return damaged(line);
    }
  }
  if (!header) return damaged("");
  journal.phase = undoing     ? Journal::Phase::Undoing
                  : finishing ? Journal::Phase::Finishing
                  : renaming  ? Journal::Phase::Renaming
                              : Journal::Phase::Staging;
  return journal;
}

struct Places {
  fs::path place, staged, aside;
};

Places places_of(const fs::path& prefix, const JournalFile& file) {
  const fs::path place = prefix / file.place;
  return {place, place.parent_path() / file.staged, place.parent_path() / file.aside};
}

// Whether a file the update renamed in was replaced since, as an install over the interrupted
// update does: finishing or taking back the update would then put its files over the install's.
bool replaced_since(const fs::path& prefix, const Journal& journal) {
  if (journal.phase == Journal::Phase::Staging) return false;
  return std::ranges::any_of(journal.files, [&](const JournalFile& f) {
    const auto [place, staged, aside] = places_of(prefix, f);
    if (f.digest.empty() || present(staged) || !present(place)) return false;
    // Taken back already: the old file is in its place again.
    if (journal.phase == Journal::Phase::Undoing && f.had_old && !present(aside)) return false;
    auto bytes = paths::read_file(place);
    return !bytes || digest_of(*bytes) != f.digest;
  });
}

void remove_journal(const fs::path& prefix) {
  ::unlink((prefix / kUpdateJournal).c_str());
  sync_folder((prefix / kUpdateJournal).parent_path());
}

// The folders the install made, for the uninstall: those of the record and `made`.
void record_folders(const fs::path& prefix, const std::vector<std::string>& made) {
  if (made.empty()) return;
  const fs::path record = prefix / kFolderRecord;
  std::set<std::string> folders;
  std::istringstream in(paths::read_file(record).value_or(""));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) folders.insert(line);
  for (const auto& folder : made) folders.insert((prefix / folder).string());
  std::string text;
  for (const auto& folder : folders) text += folder + "\n";
  (void)paths::write_file_atomic(record, text, 0644);
}

// Removes what updates left hidden beside the files of the install: written beside a file, or
// kept aside from it.
bool sweep_leftovers(const fs::path& program) {
  auto install = find_install(program);
  if (!install) return false;
  // Only beside the install's own files: its folders may be shared (~/.local/bin).
  std::map<fs::path, std::set<std::string>> names;  // by folder
  for (const auto own : {kInstallRecord, kFolderRecord, kUpdateJournal})
    names[(install->prefix / own).parent_path()].insert(fs::path(own).filename().string());
  for (const auto& file : install->files) {
    const fs::path path = install->prefix / file;
    names[path.parent_path()].insert(path.filename().string());
  }
  bool removed = false;
  std::error_code ec;
  for (const auto& [folder, known] : names) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string hidden = it->path().filename().string();
      const auto of = leftover_of(hidden);
      if (!of || !known.contains(std::string(*of))) continue;
      if (::unlink(it->path().c_str()) == 0) removed = true;
    }
  }
  return removed;
}

}  // namespace

JournalFile plan_file(const fs::path& prefix, std::string place, std::string_view content) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string name = fs::path(place).filename().string();
  struct stat st {};
  const bool had_old =
      ::lstat((prefix / place).c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
  return {std::move(place), hidden_name(name, kStagedKind, random()),
          hidden_name(name, kAsideKind, random()), had_old, digest_of(content)};
}

Result<> write_journal(const fs::path& prefix, const Journal& journal) {
  std::string text = std::string(kHeader) + "\n";
  for (const auto& folder : journal.made) {
    if (!is_install_path(folder))
      return journal_failed(prefix / folder, "not a path below the prefix");
    text += fmt::format("made\t{}\n", folder);
  }
  for (const auto& f : journal.files) {
    if (!is_install_path(f.place))
      return journal_failed(prefix / f.place, "not a path below the prefix");
    text +=
        fmt::format("file\t{}\t{}\t{}\t{}", f.place, f.staged, f.aside, f.had_old ? "old" : "new");
    text += f.digest.empty() ? "\n" : fmt::format("\t{}\n", f.digest);
  }
  for (const auto& drop : journal.drops)
    if (is_install_path(drop)) text += fmt::format("drop\t{}\n", drop);

  const fs::path draft = prefix / kUpdateJournalDraft;
  const fs::path path = prefix / kUpdateJournal;
  const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return journal_failed(draft, std::strerror(errno));
  auto written = write_whole(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
  ::close(fd);
  if (written && ::rename(draft.c_str(), path.c_str()) != 0) written = fail(std::strerror(errno));
  if (!written) {
    ::unlink(draft.c_str());
    return journal_failed(path, written.error().display());
  }
  sync_folder(path.parent_path());
  return {};
}

Result<> mark_phase(const fs::path& prefix, Journal::Phase phase) {
  const fs::path path = prefix / kUpdateJournal;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return journal_failed(path, std::strerror(errno));
  auto written = write_whole(fd, fmt::format("{}\n", phase_word(phase)));
  if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
  ::close(fd);
  if (!written) return journal_failed(path, written.error().display());
  return {};
}

Result<std::optional<Journal>> read_journal(const fs::path& prefix) {
  const fs::path path = prefix / kUpdateJournal;
  if (!present(path)) return std::nullopt;
  auto text = paths::read_file(path);
  if (!text) return fail(fmt::format("the update journal {} cannot be read", path.string()));
  return TRY(parse_journal(*text, path));
}

void undo_update(const fs::path& prefix, const Journal& journal) {
  std::set<fs::path> folders;
  for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
    const auto [place, staged, aside] = places_of(prefix, *it);
    folders.insert(place.parent_path());
    if (journal.phase == Journal::Phase::Staging) {
      // Nothing was renamed yet: only what was written beside goes.
      ::unlink(staged.c_str());
      continue;
    }
    if (present(staged)) {
      // Not renamed in: the old file is in its place, or only aside when the place had no
      // second name for it.
      ::unlink(staged.c_str());
      if (present(aside)) {
        if (present(place))
          ::unlink(aside.c_str());
        else
          ::rename(aside.c_str(), place.c_str());
      }
    } else if (present(aside)) {
      ::rename(aside.c_str(), place.c_str());
    } else if (!it->had_old) {
      // A file the old release did not have.
      ::unlink(place.c_str());
    }
    // Otherwise the old file is back in its place already.
  }
  for (const auto& folder : folders) sync_folder(folder);
  for (auto it = journal.made.rbegin(); it != journal.made.rend(); ++it)
    ::rmdir((prefix / *it).c_str());
  remove_journal(prefix);
}

void finish_update(const fs::path& prefix, const Journal& journal) {
  std::set<fs::path> folders;
  for (const auto& file : journal.files) {
    const auto [place, staged, aside] = places_of(prefix, file);
    folders.insert(place.parent_path());
    if (present(staged)) ::rename(staged.c_str(), place.c_str());
    ::unlink(aside.c_str());
  }
  for (const auto& drop : journal.drops) {
    ::unlink((prefix / drop).c_str());
    folders.insert((prefix / drop).parent_path());
  }
  record_folders(prefix, journal.made);
  for (const auto& folder : folders) sync_folder(folder);
  remove_journal(prefix);
}

Result<std::optional<std::string>> recover_update(const fs::path& program) {
  const fs::path bin = program.parent_path();
  if (!program.is_absolute() || bin.filename() != "bin") return std::nullopt;
  const fs::path prefix = bin.parent_path();
  std::optional<std::string> said;
  auto journal = TRY(read_journal(prefix));
  if (journal && replaced_since(prefix, *journal)) {
    // What the update left hidden goes with the sweep below.
    remove_journal(prefix);
    said = "dropped an interrupted update that an install came over";
  } else if (journal) {
    // The program goes in last: once every file is in place, the update is as good as done.
    const bool all_in = journal->phase == Journal::Phase::Renaming &&
                        std::ranges::none_of(journal->files, [&](const JournalFile& f) {
                          return present(places_of(prefix, f).staged);
                        });
    if (journal->phase == Journal::Phase::Finishing || all_in) {
      finish_update(prefix, *journal);
      said = "finished an update that was interrupted";
    } else {
      undo_update(prefix, *journal);
      said = "took back an update that was interrupted";
    }
  }
  // A journal that never got in place: nothing was written beside the files yet.
  if (::unlink((prefix / kUpdateJournalDraft).c_str()) == 0 && !said)
    said = "removed the start of an update that was interrupted";
  if (sweep_leftovers(program) && !said) said = "removed files that an update left behind";
  return said;
}

}  // namespace tolm::shell::updater

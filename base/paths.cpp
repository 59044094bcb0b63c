/*
 * Finds the per-user data, cache and download folders from XDG variables and HOME, creates folders
 * with mode 0700, and reads or replaces whole files. `write_file_atomic` builds on
 * `write_file_beside`: a hidden temporary file in the target's folder is written, chmodded and
 * synced, then renamed over the target, and the folder is synced. `set_aside` moves a file to a
 * timestamped name beside it without replacing an earlier one.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>

namespace tolm::paths {

namespace fs = std::filesystem;

namespace {

// An empty value counts as unset, so `XDG_DATA_HOME=""` falls back to HOME.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// The value of `XDG_DOWNLOAD_DIR` in user-dirs.dirs, with "$HOME" expanded.
std::optional<fs::path> user_dirs_download(const fs::path& home) {
  fs::path config = env("XDG_CONFIG_HOME")
                        .transform([](std::string s) { return fs::path(s); })
                        .value_or(home / ".config");
  auto content = read_file(config / "user-dirs.dirs");
  if (!content) return std::nullopt;
  std::istringstream in(*content);
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    // Only a double-quoted value is taken, e.g. `"$HOME/Downloads"` with home "/home/u" gives
    // "/home/u/Downloads"; a value neither starting with "$HOME" nor absolute is skipped.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      // 5 is the length of "$HOME".
      value = home.string() + value.substr(5);
    } else if (!value.starts_with("/")) {
      continue;
    }
    fs::path p(value);
    // A folder set to the home folder itself means the user turned it off.
    auto norm = [](const fs::path& x) {
      std::string t = x.lexically_normal().string();
      while (t.size() > 1 && t.back() == '/') t.pop_back();
      return t;
    };
    // Both sides lose trailing slashes, so "/home/u/" matches "/home/u"; this returns at once,
    // while otherwise a later matching line overrides an earlier one.
    if (norm(p) == norm(home)) return std::nullopt;
    found = p;
  }
  return found;
}

}  // namespace

Result<fs::path> data_home() {
  // A relative `XDG_DATA_HOME` is ignored and HOME decides.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  if (auto home = env("HOME")) return fs::path(*home) / ".local" / "share";
  return fail("unknown path");
}

Result<fs::path> app_data_dir() {
  return TRY(data_home()) / kAppIdentifier;
}

Result<fs::path> former_app_data_dir() {
  return TRY(data_home()) / kFormerIdentifier;
}

Result<fs::path> cache_home() {
  if (auto xdg = env("XDG_CACHE_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  if (auto home = env("HOME")) return fs::path(*home) / ".cache";
  return fail("unknown path");
}

std::optional<fs::path> downloads_dir() {
  auto home = env("HOME");
  if (!home) return std::nullopt;
  std::error_code ec;
  // The configured folder counts only if it exists; when it is missing, or set to home itself,
  // `~/Downloads` is still tried.
  if (auto p = user_dirs_download(*home); p && fs::is_directory(*p, ec)) return p;
  fs::path fallback = fs::path(*home) / "Downloads";
  if (fs::is_directory(fallback, ec)) return fallback;
  return std::nullopt;
}

Result<void> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  // An existing folder succeeds without its mode being changed.
  if (fs::is_directory(dir, ec)) return {};
  // Parents are made first; the recursion stops at "/" (its own parent) or at a relative path with
  // no parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = create_private_dir(dir.parent_path()); !r) return r;
  }
  // EEXIST is accepted when another creator got there first; the check below then rejects a
  // non-folder of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_text(errno));
  }
  if (!fs::is_directory(dir, ec)) return fail("not a directory");
  return {};
}

Result<void> create_owned_private_dir(const fs::path& dir) {
  if (auto made = create_private_dir(dir); !made) return made;
  // Unlike `create_private_dir`, an already existing folder is also forced to 0700.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(errno));
  return {};
}

std::optional<std::string> read_file(const fs::path& path) {
  // Plain reads, so that a read failing after the open (a folder, a /proc file whose process
  // ended meanwhile) is told from an empty file and never throws.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Unopenable paths give nothing, and so does a later read error; EINTR is retried.
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

Result<fs::path> write_file_beside(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::random_device rd;
  // Same folder so the later rename stays on one file system; O_EXCL fails rather than reuse an
  // existing name.
  std::string tmp_name = "." + path.filename().string() + ".tmp" + std::to_string(rd());
  fs::path tmp = dir / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  // Every failure after the open closes and deletes the temporary file, so none is left behind.
  auto abandon = [&](int err) -> Result<fs::path> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The mode given to open is reduced by the umask, so it is set again explicitly.
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  // The content reaches the disk before the caller renames it into place.
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  return tmp;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  const fs::path tmp = TRY(write_file_beside(path, content, mode));
  // The rename replaces `path` in one step; on failure the temporary file is removed and `path` is
  // unchanged.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Make the rename itself durable.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<fs::path> set_aside(const fs::path& path, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path.filename().string() + ".bad-" + stamp;
  // Tries the bare name, then "-2" up to "-99"; after 99 taken names it fails.
  for (int n = 1; n < 100; ++n) {
    const fs::path target = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // Never over a file kept before.
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {  // a file system without that flag
      std::error_code ec;
      // symlink_status makes even a dangling link count as a taken name.
      if (fs::exists(fs::symlink_status(target, ec))) continue;
      rc = ::rename(path.c_str(), target.c_str());
    }
    if (rc == 0) return target;
    // Any error other than EEXIST, from either rename, ends the search.
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail("no free name to keep it under");
}

}  // namespace tolm::paths

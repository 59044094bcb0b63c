#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tolm::test {

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets environment variables for its lifetime and restores the former values after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Local time is UTC for its lifetime (for names made from the local time).
class UtcTimeZone {
 public:
  UtcTimeZone();
  ~UtcTimeZone();
  UtcTimeZone(const UtcTimeZone&) = delete;
  UtcTimeZone& operator=(const UtcTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// A home with its own XDG folders: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point
// inside a temporary folder, so app-data paths resolve there.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path data_home() const { return dir_.path() / ".local" / "share"; }
  std::filesystem::path app_data() const { return data_home() / "software.tolm.app"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);

// Makes `path` read-only (`mode`, 0400 for a file) for its lifetime, then gives it `restore`. As
// root the mode alone stops nothing, so the calling thread (and threads it starts meanwhile) also
// gives up its right to override file modes until the object goes.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::filesystem::path path, unsigned mode = 0400, unsigned restore = 0600);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

 private:
  std::filesystem::path path_;
  unsigned restore_;
  bool dropped_ = false;
};

}  // namespace tolm::test

/*
 * Scoped test fixtures that each undo their change in the destructor: a temporary folder,
 * environment variables, a home with XDG folders, UTC local time, and a file kept read-only even
 * for root by dropping the thread's override capabilities.
 */
#include "tests/support/temp_dir.h"

#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace tolm::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "tolm-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are added back first, so read-only folders left inside cannot stop the removal;
  // errors are swallowed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the value from before the first change is kept, so several sets still restore the
  // original.
  if (saved_.contains(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

TempHome::TempHome() {
  // dir_ is declared before env_, so the variables are restored before the folder is removed.
  env_.set("HOME", dir_.path().string());
  env_.set("XDG_DATA_HOME", (dir_.path() / ".local" / "share").string());
  env_.set("XDG_CONFIG_HOME", (dir_.path() / ".config").string());
  fs::create_directories(dir_.path() / ".local" / "share");
  fs::create_directories(dir_.path() / ".config");
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

constexpr unsigned kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// Switches the overriding capabilities in the calling thread's effective set; they stay permitted,
// so they can be switched back on.
bool set_overrides(bool on) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  for (unsigned cap : kOverrides) {
    auto bit = 1u << (cap % 32);
    if (on) {
      // Switching back on only sets bits that are still permitted; capability cap is bit cap % 32
      // of word cap / 32.
      data[cap / 32].effective |= bit & data[cap / 32].permitted;
    } else {
      data[cap / 32].effective &= ~bit;
    }
  }
  return ::syscall(SYS_capset, &head, data) == 0;
}

}  // namespace

UtcTimeZone::UtcTimeZone() {
  // tzset makes the C library read TZ again after the change.
  env_.emplace().set("TZ", "UTC");
  ::tzset();
}

UtcTimeZone::~UtcTimeZone() {
  // The reset comes before tzset, so the restored TZ is the one read.
  env_.reset();
  ::tzset();
}

ReadOnlyFile::ReadOnlyFile(fs::path path, unsigned mode, unsigned restore)
    : path_(std::move(path)), restore_(restore) {
  ::chmod(path_.c_str(), mode);
  // dropped_ records whether the capabilities were actually dropped, so the destructor raises only
  // what it lowered.
  if (::geteuid() == 0) dropped_ = set_overrides(false);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (dropped_) set_overrides(true);
  ::chmod(path_.c_str(), restore_);
}

}  // namespace tolm::test

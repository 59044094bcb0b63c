// The installed program: the install rules into a temporary root, and the Debian package built,
// checked, installed on this machine, started from its installed place and removed again. The
// cases run in order in one process, which builds the package once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "prep/pdf.h"
#include "shell/updater.h"
#include "tests/e2e/desktop.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::eventually;

const fs::path kBuild = TOLM_BUILD_DIR;
const char* const kIdentifier = "software.tolm.app";

fs::path source_dir() {
  const char* dir = std::getenv("TOLM_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

// Runs a command to its end (limits are for hangs only); output and error together.
CommandResult run(const std::vector<std::string>& argv,
                  std::map<std::string, std::optional<std::string>> env = {},
                  std::chrono::minutes limit = 20min) {
  static TempDir logs;
  static int n = 0;
  return run_command(argv, logs.path() / ("out" + std::to_string(++n)), {.env = std::move(env)},
                     limit);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The regular files under `root`, as absolute paths inside it, sorted.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back("/" + fs::relative(e.path(), root).string());
  std::ranges::sort(out);
  return out;
}

// The files the install rules put under `prefix`.
std::vector<std::string> expected_files(const std::string& prefix) {
  std::vector<std::string> out = {
      prefix + "/bin/tolm",
      prefix + "/lib/tolm/tolm-pdf-text",
      prefix + "/lib/tolm/web-extensions/tolm_request_filter.so",
      prefix + "/share/applications/software.tolm.app.desktop",
      prefix + "/share/doc/tolm/changelog.gz",
      prefix + "/share/doc/tolm/copyright",
      prefix + "/share/icons/hicolor/scalable/apps/software.tolm.app.svg",
      prefix + "/share/man/man1/tolm.1.gz",
      prefix + "/share/metainfo/software.tolm.app.metainfo.xml",
  };
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    out.push_back(prefix + "/share/icons/hicolor/" + std::to_string(size) + "x" +
                  std::to_string(size) + "/apps/software.tolm.app.png");
  std::ranges::sort(out);
  return out;
}

// A key's value in a desktop entry's main group.
std::string entry_value(const fs::path& entry, const std::string& key) {
  for (const auto& line : lines(paths::read_file(entry).value_or("")))
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return {};
}

// What of the build's or the source tree's own paths `strings` finds in a file.
std::vector<std::string> build_paths_in(const fs::path& file) {
  auto found = run({"strings", "-a", file.string()});
  EXPECT_EQ(found.status, 0) << found.output;
  std::vector<std::string> hits;
  for (const auto& line : lines(found.output))
    for (const auto& tree : {kBuild.string(), source_dir().string()})
      if (line.find(tree) != std::string::npos) hits.push_back(line);
  return hits;
}

// An icon as the window manager reads it: one 0xAARRGGBB value per pixel, rows top down.
std::vector<unsigned long> argb_of_png(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
  std::vector<unsigned long> out = {image.width, image.height};
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
    out.push_back((static_cast<unsigned long>(rgba[i + 3]) << 24) | (rgba[i] << 16) |
                  (rgba[i + 1] << 8) | rgba[i + 2]);
  return out;
}

// The window's _NET_WM_ICON: width, height, then its pixels, for each image it holds.
std::vector<unsigned long> window_icon(const std::string& xid) {
  auto text = desktop::capture("xprop -id " + xid + " -notype -f _NET_WM_ICON 32c _NET_WM_ICON");
  std::vector<unsigned long> out;
  auto at = text.find('=');
  if (at == std::string::npos) return out;
  std::istringstream in(text.substr(at + 1));
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoul(item));
  return out;
}

std::string window_property(const std::string& xid, const std::string& name) {
  return desktop::capture("xprop -id " + xid + " -notype " + name);
}

// The main window once it is shown.
std::string main_window() {
  std::string xid;
  eventually(
      [&] {
        auto found = desktop::windows_named("Tolm");
        if (found.empty() || !desktop::is_viewable(found[0])) return false;
        xid = found[0];
        return true;
      },
      90s);
  return xid;
}

// Whether a process has the installed request filter mapped.
bool filter_loaded() {
  const std::string filter = "/usr/lib/tolm/web-extensions/tolm_request_filter.so";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (paths::read_file(e.path() / "maps").value_or("").find(filter) != std::string::npos)
      return true;
  }
  return false;
}

// The package, built once from this build by its CPack configuration.
const fs::path& package_file() {
  static TempDir out;
  static fs::path deb = [] {
    auto built = run(
        {"cpack", "--config", (kBuild / "CPackConfig.cmake").string(), "-B", out.path().string()});
    EXPECT_EQ(built.status, 0) << built.output;
    for (const auto& e : fs::directory_iterator(out.path()))
      if (e.path().extension() == ".deb") return e.path();
    return fs::path();
  }();
  return deb;
}

std::string control_field(const std::string& field) {
  auto r = run({"dpkg-deb", "--field", package_file().string(), field});
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
}

// The program exports only what the libraries it links need of it. The engine's link flags
// export every symbol otherwise, and thousands of exports kept its symbol tables in memory.
TEST(ProgramTest, ExportsNoneOfItsOwnSymbols) {
  auto table = run({"readelf", "--dyn-syms", "--wide", (kBuild / "tolm").string()});
  ASSERT_EQ(table.status, 0) << table.output;
  int own = 0;
  std::string some;
  for (const auto& line : lines(table.output)) {
    if (line.find(" _ZN4tolm") == std::string::npos || line.find(" UND ") != std::string::npos)
      continue;
    if (++own <= 3) some += "\n" + line;
  }
  EXPECT_EQ(own, 0) << some;
}

TEST(InstallTest, PutsTheExpectedFilesWithoutABuildPathAndTakesThemAway) {
  TempDir root;
  const std::map<std::string, std::optional<std::string>> env = {{"DESTDIR", root.path()}};
  auto installed =
      run({(source_dir() / "scripts/install").string(), kBuild.string(), "/usr/local"}, env);
  ASSERT_EQ(installed.status, 0) << installed.output;

  auto expected = expected_files("/usr/local");
  auto record =
      lines(paths::read_file(root.path() / "usr/local/lib/tolm/installed-files").value_or(""));
  EXPECT_EQ(record, expected);
  expected.push_back("/usr/local/lib/tolm/installed-files");
  std::ranges::sort(expected);
  EXPECT_EQ(files_under(root.path()), expected);

  const fs::path prefix = root.path() / "usr/local";
  // A copy its user installed is updated in place.
  shell::updater::Settings update;
  update.target = prefix / "bin/tolm";
  EXPECT_EQ(shell::updater::install_refusal(update), std::nullopt);

  EXPECT_EQ(build_paths_in(prefix / "bin/tolm"), std::vector<std::string>{});
  EXPECT_EQ(build_paths_in(prefix / "lib/tolm/web-extensions/tolm_request_filter.so"),
            std::vector<std::string>{});
  EXPECT_EQ(build_paths_in(prefix / "lib/tolm/tolm-pdf-text"), std::vector<std::string>{});
  // The installed program finds its PDF reader.
  EXPECT_EQ(prep::pdf_helper_for(prefix / "bin/tolm"), prefix / "lib/tolm/tolm-pdf-text");

  const fs::path entry = prefix / "share/applications/software.tolm.app.desktop";
  // Debian 12's validator predates SingleMainWindow (lintian knows it); that key is the only
  // complaint it may have.
  auto valid = run({"desktop-file-validate", entry.string()});
  auto complaints = lines(valid.output);
  std::erase_if(complaints, [](const std::string& line) {
    return line.ends_with(
        ": error: file contains key \"SingleMainWindow\" in group \"Desktop "
        "Entry\", but keys extending the format should start with \"X-\"");
  });
  EXPECT_EQ(complaints, std::vector<std::string>{}) << valid.output;
  EXPECT_EQ(entry_value(entry, "SingleMainWindow"), "true");
  EXPECT_EQ(entry_value(entry, "Exec"), "/usr/local/bin/tolm");
  EXPECT_EQ(entry_value(entry, "Icon"), kIdentifier);
  EXPECT_EQ(fs::status(entry).permissions(), fs::perms(0644));
  auto meta = run({"appstreamcli", "validate", "--no-net", "--pedantic",
                   (prefix / "share/metainfo/software.tolm.app.metainfo.xml").string()});
  EXPECT_EQ(meta.status, 0) << meta.output;

  auto removed = run({(source_dir() / "scripts/uninstall").string(), "/usr/local"}, env);
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(files_under(root.path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(prefix / "lib/tolm"));
  EXPECT_FALSE(fs::exists(prefix / "share/doc/tolm"));
}

TEST(PackageTest, HoldsWhatTheInstallHoldsAndPassesLintian) {
  ASSERT_FALSE(package_file().empty());
  EXPECT_EQ(package_file().filename(), "tolm_0.4.1_amd64.deb");
  EXPECT_EQ(control_field("Version"), "0.4.1");
  const std::string depends = control_field("Depends");
  std::printf("Depends: %s\nRecommends: %s\n", depends.c_str(),
              control_field("Recommends").c_str());
  // The programs that features run, the OCR engine the program loads only when first used, and
  // libraries that only dpkg-shlibdeps can have found.
  for (const char* name :
       {"bubblewrap", "tesseract-ocr-eng", "fonts-noto-color-emoji", "fonts-wqy-microhei",
        "xdg-utils", "libtesseract5", "libwebkit2gtk-4.1-0", "libc6"})
    EXPECT_NE(depends.find(name), std::string::npos) << name << " not in " << depends;
  EXPECT_EQ(control_field("Recommends"), "g++, python3");

  auto listed = run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -t | grep -v '/$'",
                     package_file().string()});
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::vector<std::string> files;
  for (auto& line : lines(listed.output)) files.push_back(line.substr(1));  // "./usr/..."
  std::ranges::sort(files);
  EXPECT_EQ(files, expected_files("/usr"));

  auto lint = run({"lintian", "--fail-on", "error,warning", "--info", package_file().string()});
  std::printf("lintian:\n%s", lint.output.c_str());
  EXPECT_EQ(lint.status, 0) << lint.output;
}

// A record lock on `path` (made when missing), held for the object's life; taking it waits for
// whoever holds it, as apt waits for dpkg's lock.
class HeldLock {
 public:
  explicit HeldLock(const char* path) {
    fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd_ < 0 || ::fcntl(fd_, F_SETLKW, &lock) != 0) ADD_FAILURE() << "cannot lock " << path;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_ = -1;
};

// dpkg under the package managers' own lock, which dpkg alone would not wait for while another
// install holds it.
CommandResult dpkg(std::vector<std::string> args) {
  HeldLock frontend("/var/lib/dpkg/lock-frontend");
  args.insert(args.begin(), "dpkg");
  return run(args, {{"DPKG_FRONTEND_LOCKED", "1"}, {"DEBIAN_FRONTEND", "noninteractive"}});
}

bool package_known() {
  return run({"dpkg-query", "--show", "--showformat=${db:Status-Status}", "tolm"}).status == 0;
}

// Ends a copy of the program that this test started, given by its pid, and waits until its
// window is gone.
void end_program(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([] { return desktop::windows_named("Tolm").empty(); }, 60s));
}

TEST(InstalledPackageTest, StartsFromItsPlaceWithItsIconAndLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing the package with dpkg needs root";
  ASSERT_FALSE(package_file().empty());
  // One package run at a time on this machine, from whatever checkout: they share /usr.
  HeldLock machine("/tmp/tolm-package-test.lock");
  if (package_known()) GTEST_SKIP() << "a tolm package is installed here already; left alone";

  auto files = expected_files("/usr");
  // However the case ends, the package goes again.
  struct Purge {
    bool done = false;
    CommandResult now() {
      done = true;
      return dpkg({"--purge", "tolm"});
    }
    ~Purge() {
      if (!done) now();
    }
  } purge;
  auto installed = dpkg({"--install", package_file().string()});
  ASSERT_EQ(installed.status, 0) << installed.output;
  for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(f)) << f;

  {
    TempDir logs;
    const fs::path err = logs.path() / "tolm.err";
    ChildProcess tolm({"/usr/bin/tolm"}, err);
    const std::string xid = main_window();
    ASSERT_FALSE(xid.empty()) << paths::read_file(err).value_or("");
    const auto icon = argb_of_png("/usr/share/icons/hicolor/32x32/apps/software.tolm.app.png");
    ASSERT_EQ(icon.size(), 2u + 32 * 32);
    EXPECT_EQ(window_icon(xid), icon);
    EXPECT_EQ(
        window_property(xid, "WM_CLASS"),
        "WM_CLASS = \"tolm\", \"" +
            entry_value("/usr/share/applications/software.tolm.app.desktop", "StartupWMClass") +
            "\"\n");
    // Found from the installed program's own folder and loaded into its web process.
    EXPECT_EQ(paths::read_file(err).value_or("").find("web request filter not found"),
              std::string::npos);
    EXPECT_TRUE(eventually([] { return filter_loaded(); }, 60s));
    tolm.stop(0ms);
    end_program(-1);
  }

  auto launched = run({"gtk-launch", kIdentifier});
  ASSERT_EQ(launched.status, 0) << launched.output;
  const std::string xid = main_window();
  ASSERT_FALSE(xid.empty());
  auto pid = window_property(xid, "_NET_WM_PID");
  end_program(std::stoi(pid.substr(pid.find('=') + 1)));

  shell::updater::Settings update;
  update.target = "/usr/bin/tolm";
  EXPECT_EQ(shell::updater::install_refusal(update),
            "Tolm was installed by the system's package manager; update it there");

  auto purged = purge.now();
  ASSERT_EQ(purged.status, 0) << purged.output;
  EXPECT_FALSE(package_known());
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  for (const char* dir : {"/usr/lib/tolm", "/usr/share/doc/tolm"})
    EXPECT_FALSE(fs::exists(dir)) << dir;
}

}  // namespace
}  // namespace tolm::test

// The installed program: the install rules into a temporary root, and the Debian package built,
// checked, installed on this machine, started from its installed place and removed again. The
// cases run in order in one process, which builds the package once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/process_run.h"
#include "base/release.h"
#include "prep/pdf.h"
#include "shell/updater.h"
#include "shell/web_extensions.h"
#include "store/recover.h"
#include "tests/e2e/desktop.h"
#include "tests/support/child_process.h"
#include "tests/support/http/fake_http.h"
#include "tests/support/minisign/signer.h"
#include "tests/support/release_mark.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::eventually;
using test::FakeHttpPeer;
using test::MinisignKeys;
using test::RecordedRequest;
using test::Reply;

const fs::path kBuild = TOLM_BUILD_DIR;
const char* const kIdentifier = "software.tolm.app";

fs::path source_dir() {
  const char* dir = std::getenv("TOLM_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

// Runs a command to its end (limits are for hangs only); output and error together.
CommandResult run(const std::vector<std::string>& argv,
                  std::map<std::string, std::optional<std::string>> env = {},
                  std::chrono::minutes limit = 20min, std::optional<std::string> input = {}) {
  static TempDir logs;
  static int n = 0;
  return run_command(argv, logs.path() / ("out" + std::to_string(++n)),
                     {.env = std::move(env), .input = std::move(input)}, limit);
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
      prefix + "/lib/tolm/sqlite-extensions/tolm-sqlite-pages.so",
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

// Whether a process has the file now at `path` mapped, told by its device and inode (a
// sandboxed web process sees its files at paths of its own).
bool mapped_anywhere(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x", major(st.st_dev), minor(st.st_dev));
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& line : lines(paths::read_file(e.path() / "maps").value_or(""))) {
      std::istringstream fields(line);
      std::string range, mode, offset, dev, inode;
      fields >> range >> mode >> offset >> dev >> inode;
      if (dev == device && inode == std::to_string(st.st_ino)) return true;
    }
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

// The debug symbols package built beside it.
fs::path debug_package_file() {
  return package_file().parent_path() / ("tolm-dbgsym_" + test::build_version() + "_amd64.ddeb");
}

std::string control_field(const std::string& field) {
  auto r = run({"dpkg-deb", "--field", package_file().string(), field});
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
}

// A build after a full build has nothing to do, also after the page's own build (which the page
// suites run): anything it did again would relink the program and every test binary, and
// overwrite a program from the build that runs meanwhile. First, before the package is built
// (which builds as well).
TEST(BuildTest, ASecondBuildHasNothingToDo) {
  auto page = run({"npm", "--prefix", (source_dir() / "web").string(), "run", "--silent", "build"});
  ASSERT_EQ(page.status, 0) << page.output;
  auto built = run({"cmake", "--build", kBuild.string()});
  ASSERT_EQ(built.status, 0) << built.output;
  auto said = lines(built.output);
  // The page's sources are found by a glob that every build looks at again.
  std::erase_if(said, [](const std::string& line) {
    return line.ends_with("] Re-checking globbed directories...");
  });
  EXPECT_EQ(said, std::vector<std::string>{"ninja: no work to do."}) << built.output;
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
  expected.push_back("/usr/local/lib/tolm/installed-folders");
  std::ranges::sort(expected);
  EXPECT_EQ(files_under(root.path()), expected);
  // Every folder was made by the install, the prefix and those above it included.
  std::vector<std::string> folders;
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    if (e.is_directory()) folders.push_back("/" + fs::relative(e.path(), root.path()).string());
  std::ranges::sort(folders);
  EXPECT_EQ(
      lines(paths::read_file(root.path() / "usr/local/lib/tolm/installed-folders").value_or("")),
      folders);

  const fs::path prefix = root.path() / "usr/local";
  // A copy its user installed is updated in place.
  shell::updater::Settings update;
  update.target = prefix / "bin/tolm";
  EXPECT_EQ(shell::updater::install_refusal(update), std::nullopt);

  EXPECT_EQ(build_paths_in(prefix / "bin/tolm"), std::vector<std::string>{});
  EXPECT_EQ(build_paths_in(prefix / "lib/tolm/web-extensions/tolm_request_filter.so"),
            std::vector<std::string>{});
  EXPECT_EQ(build_paths_in(prefix / "lib/tolm/tolm-pdf-text"), std::vector<std::string>{});
  EXPECT_EQ(build_paths_in(prefix / "lib/tolm/sqlite-extensions/tolm-sqlite-pages.so"),
            std::vector<std::string>{});
  // The installed program finds its PDF reader and the page reader of the store's repair.
  EXPECT_EQ(prep::pdf_helper_for(prefix / "bin/tolm"), prefix / "lib/tolm/tolm-pdf-text");
  EXPECT_EQ(store::recovery_tools_for(prefix / "bin/tolm").page_reader,
            prefix / "lib/tolm/sqlite-extensions/tolm-sqlite-pages.so");
  // Stripped, the program still carries its release's mark, by which a copy that runs on after
  // an update tells that its files were replaced and asks for a restart.
  EXPECT_EQ(release::of_file(prefix / "bin/tolm"), std::string(release::current()));

  const fs::path entry = prefix / "share/applications/software.tolm.app.desktop";
  // Valid for Debian 12's validator, which predates SingleMainWindow: the desktops read the key
  // that came before it.
  auto valid = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_EQ(lines(valid.output), std::vector<std::string>{}) << valid.output;
  EXPECT_EQ(entry_value(entry, "X-GNOME-SingleWindow"), "true");
  EXPECT_EQ(entry_value(entry, "Exec"), "/usr/local/bin/tolm");
  EXPECT_EQ(entry_value(entry, "Icon"), kIdentifier);
  EXPECT_EQ(fs::status(entry).permissions(), fs::perms(0644));
  auto meta = run({"appstreamcli", "validate", "--no-net", "--pedantic",
                   (prefix / "share/metainfo/software.tolm.app.metainfo.xml").string()});
  EXPECT_EQ(meta.status, 0) << meta.output;

  auto removed = run({(source_dir() / "scripts/uninstall").string(), "/usr/local"}, env);
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(files_under(root.path()), std::vector<std::string>{});
  // Nor any folder it made.
  EXPECT_TRUE(fs::is_empty(root.path())) << removed.output;
}

// A per-user install updates itself to a signed release as a whole: afterwards it holds exactly
// what a fresh install of that release would, its old files gone; an update that fails on the way
// leaves the old set as it was.
TEST(InstallTest, AnUpdateReplacesEveryFileOfTheInstall) {
  TempDir dir;
  const fs::path prefix = dir.path() / "home/.local";
  const fs::path fresh = dir.path() / "fresh";
  for (const auto& p : {prefix, fresh}) {
    auto installed = run({(source_dir() / "scripts/install").string(), kBuild.string(), p});
    ASSERT_EQ(installed.status, 0) << installed.output;
  }
  const fs::path package = dir.path() / "tolm-update.zip";
  auto made =
      run({(source_dir() / "scripts/update-package").string(), kBuild.string(), package.string()});
  ASSERT_EQ(made.status, 0) << made.output;

  // The installed copy plays the release before: each file of its own, and one the new release
  // no longer has.
  const fs::path record = prefix / shell::updater::kInstallRecord;
  for (const auto& file : lines(paths::read_file(record).value_or("")))
    test::write_file(file, "a file of release 0.4.0: " + file);
  test::write_file(prefix / "share/doc/tolm/NEWS", "gone in 0.4.1");
  test::write_file(record, paths::read_file(record).value_or("") +
                               (prefix / "share/doc/tolm/NEWS").string() + "\n");
  auto tree = [](const fs::path& root) {
    std::map<std::string, std::pair<std::string, fs::perms>> out;
    for (const auto& f : files_under(root))
      out[f] = {paths::read_file(root.string() + f).value_or(""),
                fs::status(root.string() + f).permissions()};
    return out;
  };
  const auto before = tree(prefix);

  // A release server on 127.0.0.1 offering the package, signed with the test's own key as 0.4.2.
  const std::string bytes = paths::read_file(package).value_or("");
  ASSERT_FALSE(bytes.empty());
  MinisignKeys keys;
  FakeHttpPeer server;
  server.set_responder([&](const RecordedRequest& r) {
    if (r.target == "/download/tolm.zip") return Reply::text(200, "OK", bytes);
    json::Json manifest = {
        {"version", "0.4.2"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server.url("/download/tolm.zip")},
            {"signature", test::base64(keys.sign(bytes, MinisignKeys::Form::Prehashed,
                                                 test::release_comment("0.4.2")))}}}}}};
    return Reply::text(200, "OK", json::dump_compact(manifest));
  });
  shell::updater::Settings update{.endpoint = server.url("/latest.json"),
                                  .pubkey = keys.public_key_setting(),
                                  .current_version = "0.4.1",
                                  .target = prefix / "bin/tolm",
                                  .package_query = dir.path() / "no-dpkg-query"};
  http::Client client{http::ClientOptions{.use_proxy = false}};
  auto update_once = [&] {
    auto found = shell::updater::check(client, update);
    EXPECT_TRUE(found && *found);
    if (!found || !*found) return Result<>(fail("no update found"));
    return shell::updater::download_and_install(client, update, **found, [](const json::Json&) {});
  };

  // A folder where the new release has a file: the update fails late, after other files went
  // in, and everything is put back.
  const fs::path metainfo = prefix / "share/metainfo/software.tolm.app.metainfo.xml";
  fs::remove(metainfo);
  fs::create_directory(metainfo);
  auto failed = update_once();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "could not install the update: " + metainfo.string() + ": Is a directory");
  fs::remove(metainfo);
  test::write_file(metainfo, "a file of release 0.4.0: " + metainfo.string());
  EXPECT_EQ(tree(prefix), before);

  auto done = update_once();
  ASSERT_TRUE(done) << done.error();
  // What a fresh install of the release holds, but for the paths that name its own prefix; the
  // folders are the install's, which the update had no need to add to.
  auto expected = tree(fresh);
  for (const char* named :
       {"/lib/tolm/installed-files", "/share/applications/software.tolm.app.desktop"}) {
    auto& text = expected[named].first;
    for (auto at = text.find(fresh.string()); at != std::string::npos;
         at = text.find(fresh.string(), at + 1))
      text.replace(at, fresh.string().size(), prefix.string());
  }
  expected["/lib/tolm/installed-folders"] = before.at("/lib/tolm/installed-folders");
  EXPECT_EQ(tree(prefix), expected);
  EXPECT_EQ(entry_value(prefix / "share/applications/software.tolm.app.desktop", "Exec"),
            (prefix / "bin/tolm").string());
  // The updated program takes its updated reader and request filter.
  EXPECT_EQ(release::mismatch(prep::pdf_helper_for(prefix / "bin/tolm"), "the PDF reader"),
            std::nullopt);
  auto filter = shell::web_extensions_dir({}, prefix / "bin/tolm");
  EXPECT_TRUE(filter) << filter.error();
}

// An update of a per-user install killed (as by kill -9) before its last rename, and one killed
// once every file was in: the installed program's next start takes the first back and finishes
// the second, so the install holds exactly one release's files and nothing hidden. An install
// run over a killed update makes it void: the next start leaves the install's files.
TEST(InstallTest, TheProgramsNextStartFinishesOrTakesBackAKilledUpdate) {
  TempDir dir;
  const fs::path prefix = dir.path() / "home/.local";
  const fs::path package = dir.path() / "tolm-update.zip";
  auto made =
      run({(source_dir() / "scripts/update-package").string(), kBuild.string(), package.string()});
  ASSERT_EQ(made.status, 0) << made.output;
  auto tree = [&] {
    std::map<std::string, std::string> out;
    for (const auto& f : files_under(prefix))
      out[f] = paths::read_file(prefix.string() + f).value_or("");
    return out;
  };
  struct Case {
    std::vector<std::string> kill_at;
    std::string said;
    bool updated;
    bool installed_again = false;
  };
  const std::vector<Case> cases = {
      {{"renaming", "3"}, "took back an update that was interrupted", false},
      {{"finishing", "0"}, "finished an update that was interrupted", true},
      {{"renaming", "3"}, "removed files that an update left behind", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    fs::remove_all(dir.path() / "home");
    auto installed = run({(source_dir() / "scripts/install").string(), kBuild.string(), prefix});
    ASSERT_EQ(installed.status, 0) << installed.output;
    // The release before: each file its own but the program, which must start.
    const fs::path record = prefix / shell::updater::kInstallRecord;
    for (const auto& file : lines(paths::read_file(record).value_or("")))
      if (!file.ends_with("/bin/tolm")) test::write_file(file, "a file of release 0.4.0");
    const auto before = tree();

    std::vector<std::string> argv = {TOLM_UPDATE_KILL_PROBE, (prefix / "bin/tolm").string(),
                                     package.string()};
    argv.insert(argv.end(), c.kill_at.begin(), c.kill_at.end());
    auto killed = run(argv);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output;
    EXPECT_TRUE(fs::exists(prefix / "lib/tolm/update-journal"));
    auto expected_after = before;
    if (c.installed_again) {
      auto again = run({(source_dir() / "scripts/install").string(), kBuild.string(), prefix});
      ASSERT_EQ(again.status, 0) << again.output;
      expected_after.clear();
      for (const auto& [file, content] : tree())
        if (fs::path(file).filename().string().front() != '.') expected_after[file] = content;
      EXPECT_NE(expected_after, before);
    }

    // The next start, here one that cannot open a display and ends at once.
    auto started = run({(prefix / "bin/tolm").string()},
                       {{"DISPLAY", std::nullopt},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                        {"HOME", (dir.path() / "home").string()},
                        {"XDG_DATA_HOME", (dir.path() / "data").string()}},
                       5min);
    EXPECT_EQ(started.status, 101) << started.output;
    EXPECT_NE(started.output.find("tavik: " + c.said), std::string::npos) << started.output;
    const auto after = tree();
    if (!c.updated) {
      EXPECT_EQ(after, expected_after);
      continue;
    }
    // Every file of the release in, nothing left of the one before, nothing hidden.
    for (const auto& [file, content] : after) {
      EXPECT_NE(content, "a file of release 0.4.0") << file;
      EXPECT_EQ(fs::path(file).filename().string().front() == '.', false) << file;
    }
    std::vector<std::string> files, expected = lines(paths::read_file(record).value_or(""));
    for (const auto& [file, content] : after) files.push_back(prefix.string() + file);
    expected.push_back(record.string());
    expected.push_back((prefix / shell::updater::kFolderRecord).string());
    std::ranges::sort(expected);
    EXPECT_EQ(files, expected);
  }
}

TEST(PackageTest, HoldsWhatTheInstallHoldsAndPassesLintian) {
  ASSERT_FALSE(package_file().empty());
  EXPECT_EQ(package_file().filename(), "tolm_" + test::build_version() + "_amd64.deb");
  EXPECT_EQ(control_field("Version"), test::build_version());
  const std::string depends = control_field("Depends");
  std::printf("Depends: %s\nRecommends: %s\n", depends.c_str(),
              control_field("Recommends").c_str());
  // The programs that features run, the fonts the page's languages need, and libraries that only
  // dpkg-shlibdeps can have found.
  for (const char* name :
       {"bubblewrap", "xdg-utils", "sqlite3", "fonts-noto-color-emoji", "fonts-wqy-microhei",
        "fonts-lohit-deva | fonts-noto-core", "libwebkit2gtk-4.1-0", "libseccomp2", "libc6"})
    EXPECT_NE(depends.find(name), std::string::npos) << name << " not in " << depends;
  // The program runs without the OCR engine (it says so when screen text is read) and without
  // the toolchains, a Secret Service or a sound server until a feature needs them.
  EXPECT_EQ(depends.find("tesseract"), std::string::npos) << depends;
  EXPECT_EQ(control_field("Recommends"),
            "g++, python3, gnome-keyring, pulseaudio | pipewire-pulse, libtesseract5, "
            "tesseract-ocr-eng");
  auto compression = run({"sh", "-c", "ar t \"$0\"", package_file().string()});
  EXPECT_NE(compression.output.find("data.tar.xz"), std::string::npos) << compression.output;
  // The stripped programs' debug information, in the package beside it.
  EXPECT_TRUE(fs::exists(package_file().parent_path() /
                         ("tolm-dbgsym_" + test::build_version() + "_amd64.ddeb")));

  auto listed = run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -t | grep -v '/$'",
                     package_file().string()});
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::vector<std::string> files;
  for (auto& line : lines(listed.output)) files.push_back(line.substr(1));  // "./usr/..."
  std::ranges::sort(files);
  EXPECT_EQ(files, expected_files("/usr"));

  auto lint = run(
      {"lintian", "--fail-on", "error,warning", "--info", "--pedantic", package_file().string()});
  std::printf("lintian:\n%s", lint.output.c_str());
  EXPECT_EQ(lint.status, 0) << lint.output;
}

// The debug symbols package, as Debian ships one: lintian finds nothing; its md5sums name each of
// its files where it is installed, so dpkg can check them; the .debug files are not executable;
// its documentation folder is the program package's (copyright and changelog), which it depends
// on, as debhelper makes them (a package of debug symbols may hold no other file).
TEST(PackageTest, ItsDebugSymbolsPackagePassesLintian) {
  ASSERT_FALSE(package_file().empty());
  const fs::path ddeb = debug_package_file();
  ASSERT_TRUE(fs::exists(ddeb));
  TempDir root;
  auto unpacked = run({"dpkg-deb", "--raw-extract", ddeb.string(), root.path()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  std::vector<std::string> listed, files;
  for (const auto& line : lines(paths::read_file(root.path() / "DEBIAN/md5sums").value_or("")))
    listed.push_back(line.substr(line.find("  ") + 2));
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    const std::string file = fs::relative(e.path(), root.path()).string();
    if (file.starts_with("DEBIAN") || e.is_directory() || e.is_symlink()) continue;
    files.push_back(file);
    EXPECT_TRUE(file.starts_with("usr/lib/debug/.build-id/") && file.ends_with(".debug")) << file;
    EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms(0644)) << file;
  }
  std::ranges::sort(listed);
  std::ranges::sort(files);
  EXPECT_EQ(listed, files);
  // The program, its PDF reader, its request filter and the page reader of the store's repair.
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(fs::read_symlink(root.path() / "usr/share/doc/tolm-dbgsym"), "tolm");
  auto depends = run({"dpkg-deb", "--field", ddeb.string(), "Depends"});
  EXPECT_EQ(depends.output, "tolm (= " + test::build_version() + ")\n");
  auto verified =
      run({"sh", "-c", "cd \"$0\" && md5sum --quiet -c DEBIAN/md5sums", root.path().string()});
  EXPECT_EQ(verified.status, 0) << verified.output;

  auto lint = run({"lintian", "--fail-on", "error,warning", "--info", "--pedantic", ddeb.string()});
  std::printf("lintian:\n%s", lint.output.c_str());
  EXPECT_EQ(lint.status, 0) << lint.output;
}

// No path of the build machine is in any file the packages ship, debug information included,
// whatever the compiler cache did: here the cache of this build (where ccache is installed), and
// two sources compiled again as they are with the cache turned off (CCACHE_DISABLE=1) and with
// none at all. Every object of the build is compiled with the maps that make its paths relative.
TEST(PackageTest, NoShippedFileHoldsABuildPath) {
  ASSERT_FALSE(package_file().empty());
  for (const fs::path& package : {package_file(), debug_package_file()}) {
    TempDir root;
    auto unpacked = run({"dpkg-deb", "--extract", package.string(), root.path()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    const auto files = files_under(root.path());
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
      if (fs::is_symlink(root.path().string() + file)) continue;
      EXPECT_EQ(build_paths_in(root.path().string() + file), std::vector<std::string>{})
          << package.filename() << ": " << file;
    }
  }

  const auto commands =
      json::parse_strict(paths::read_file(kBuild / "compile_commands.json").value_or("[]"));
  ASSERT_TRUE(commands && commands->is_array() && !commands->empty());
  std::map<std::string, json::Json> by_source;
  for (const auto& entry : *commands) {
    const std::string command = entry.value("command", "");
    for (const std::string& map : {"-ffile-prefix-map=" + kBuild.string() + "=.",
                                   "-ffile-prefix-map=" + source_dir().string() + "/="})
      EXPECT_NE(command.find(map), std::string::npos) << map << " missing: " << command;
    by_source[fs::path(entry.value("file", "")).lexically_relative(source_dir()).string()] = entry;
  }
  // An assertion's file name (__FILE__) of whisper.cpp's, and debug information of ours.
  const bool ccache = process::find_on_path("ccache").has_value();
  for (const char* source : {"third_party/whisper.cpp/ggml/src/ggml-alloc.c", "base/text.cpp"}) {
    ASSERT_TRUE(by_source.contains(source)) << source;
    const auto& entry = by_source[source];
    for (const bool through_ccache : {true, false}) {
      if (through_ccache && !ccache) continue;
      SCOPED_TRACE(std::string(source) + (through_ccache ? ", ccache turned off" : ", no ccache"));
      TempDir out;
      std::string command = entry.value("command", "");
      const auto o = command.find(" -o ");
      ASSERT_NE(o, std::string::npos) << command;
      const auto end = command.find(' ', o + 4);
      command.replace(o + 4, end - o - 4, (out.path() / "object.o").string());
      if (through_ccache) command = "ccache " + command;
      auto compiled = run(
          {"sh", "-c", "cd \"$0\" && exec " + command, entry.value("directory", "")},
          {{"CCACHE_DISABLE", through_ccache ? std::optional<std::string>("1") : std::nullopt}});
      ASSERT_EQ(compiled.status, 0) << compiled.output;
      EXPECT_EQ(build_paths_in(out.path() / "object.o"), std::vector<std::string>{});
    }
  }
}

// The package's programs are built as Debian builds them (dpkg-buildflags): stack protector,
// checked string functions, stack-clash protection, control-flow protection, full RELRO, PIE.
TEST(PackageTest, ItsProgramsAreHardened) {
  ASSERT_FALSE(package_file().empty());
  TempDir root;
  auto unpacked = run({"dpkg-deb", "--extract", package_file().string(), root.path()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  // Debian 12's C start files carry no control-flow marking, so no program linked there can have
  // it (not even its own); the compiler's flag is checked below instead. The PDF reader and the
  // request filter are too small for what the tool looks for elsewhere: the filter has no
  // function with a buffer that a stack guard protects, and neither copies into an object of a
  // size the compiler knows, where a checked copy would be chosen.
  struct Binary {
    const char* path;
    std::vector<std::string> skip;
  };
  for (const auto& b : {Binary{"usr/bin/tolm", {"--nocfprotection"}},
                        Binary{"usr/lib/tolm/tolm-pdf-text", {"--nocfprotection", "--nofortify"}},
                        Binary{"usr/lib/tolm/web-extensions/tolm_request_filter.so",
                               {"--nocfprotection", "--nofortify", "--nostackprotector"}},
                        Binary{"usr/lib/tolm/sqlite-extensions/tolm-sqlite-pages.so",
                               {"--nocfprotection", "--nofortify", "--nostackprotector"}}}) {
    std::vector<std::string> argv = {"hardening-check"};
    argv.insert(argv.end(), b.skip.begin(), b.skip.end());
    argv.push_back((root.path() / b.path).string());
    auto checked = run(argv);
    std::printf("%s", checked.output.c_str());
    EXPECT_EQ(checked.status, 0) << checked.output;
  }
  // Every object of the build, whisper.cpp's and ggml's included, is compiled with the flags.
  const auto commands =
      json::parse_strict(paths::read_file(kBuild / "compile_commands.json").value_or("[]"));
  ASSERT_TRUE(commands && commands->is_array() && !commands->empty());
  for (const auto& entry : *commands) {
    const std::string command = entry.value("command", "");
    for (const char* flag : {"-fstack-protector-strong", "-fstack-clash-protection",
                             "-fcf-protection", "-D_FORTIFY_SOURCE=2"})
      EXPECT_NE(command.find(flag), std::string::npos) << flag << " missing: " << command;
  }
}

// Every language of the page draws its labels with the fonts that the package's Depends bring to
// a system that had none: the Depends of a fresh install as apt resolves them, their fonts alone
// in fontconfig's view, and each label laid out with them.
TEST(PackageTest, ItsDependsDrawEveryLanguagesLabels) {
  ASSERT_FALSE(package_file().empty());
  TempDir dir;
  const fs::path empty_status = dir.path() / "status";
  test::write_file(empty_status, "");
  auto plan =
      run({"apt-get", "--simulate", "--no-install-recommends", "-o",
           "Dir::State::status=" + empty_status.string(), "install", package_file().string()});
  ASSERT_EQ(plan.status, 0) << plan.output;
  const std::regex install_line(R"(^Inst (\S+) )");
  const std::regex font_package("^(fonts|ttf|otf)-.*");
  const std::regex font_file(R"(.*\.(ttf|otf|ttc)$)");
  const fs::path fonts = dir.path() / "fonts";
  fs::create_directories(fonts);
  std::vector<std::string> font_packages;
  int n = 0;
  for (const auto& line : lines(plan.output)) {
    std::smatch m;
    if (!std::regex_search(line, m, install_line) || !std::regex_match(m[1].str(), font_package))
      continue;
    font_packages.push_back(m[1]);
    auto listed = run({"dpkg", "--listfiles", m[1]});
    ASSERT_EQ(listed.status, 0) << m[1] << " is not installed here; scripts/bootstrap installs "
                                << "what the package depends on: " << listed.output;
    for (const auto& file : lines(listed.output))
      if (std::regex_match(file, font_file) && fs::is_regular_file(file))
        fs::create_symlink(file,
                           fonts / (std::to_string(++n) + fs::path(file).extension().string()));
  }
  std::printf("fonts of a Depends-only install: %zu files from", static_cast<std::size_t>(n));
  for (const auto& p : font_packages) std::printf(" %s", p.c_str());
  std::printf("\n");
  test::write_file(
      dir.path() / "fonts.conf",
      "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" + fonts.string() + "</dir>\n  <cachedir>" +
          (dir.path() / "cache").string() +
          "</cachedir>\n  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
          "</fontconfig>\n");

  // The labels' text beyond ASCII (which every face has), by language: runs of Devanagari are the
  // Hindi interface's words, everything else the symbols and emoji of the English one.
  std::set<std::string> runs;
  const std::regex beyond_ascii("[\x80-\xff]+");
  for (const auto& e : fs::recursive_directory_iterator(source_dir() / "web/src")) {
    const auto ext = e.path().extension();
    if (ext != ".ts" && ext != ".tsx") continue;
    const std::string text = paths::read_file(e.path()).value_or("");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), beyond_ascii);
         it != std::sregex_iterator(); ++it)
      runs.insert(it->str());
  }
  std::string input;
  for (const auto& r : runs) input += r + "\n";
  ASSERT_GT(runs.size(), 20u);
  auto drawn = run({TOLM_FONT_PROBE},
                   {{"FONTCONFIG_FILE", (dir.path() / "fonts.conf").string()},
                    {"HOME", dir.path().string()},
                    {"XDG_DATA_HOME", (dir.path() / "data").string()},
                    {"XDG_CONFIG_HOME", (dir.path() / "config").string()}},
                   5min, input);
  ASSERT_EQ(drawn.status, 0) << drawn.output;
  std::map<std::string, std::vector<std::string>> boxes;  // by language
  std::size_t probed = 0;
  for (const auto& line : lines(drawn.output)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    ++probed;
    if (line.substr(0, tab) == "0") continue;
    const std::string label = line.substr(tab + 1);
    // U+0900..U+097F: E0 A4 80 .. E0 A5 BF
    const bool hindi = label.starts_with("\xE0\xA4") || label.starts_with("\xE0\xA5");
    boxes[hindi ? "hi" : "en"].push_back(label);
  }
  EXPECT_EQ(probed, runs.size()) << drawn.output;
  EXPECT_EQ(boxes, (std::map<std::string, std::vector<std::string>>{}));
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
    // Found from the installed program's own folder, of its release, and loaded into its web
    // process from the copy the program made of it at start.
    EXPECT_EQ(paths::read_file(err).value_or("").find("held by their policy alone"),
              std::string::npos);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    const fs::path copy = fs::path(runtime) / kIdentifier / "request-filter/tolm_request_filter.so";
    EXPECT_TRUE(eventually([&] { return mapped_anywhere(copy); }, 60s));
    EXPECT_EQ(
        paths::read_file(copy).value_or(""),
        paths::read_file("/usr/lib/tolm/web-extensions/tolm_request_filter.so").value_or("-"));
    tolm.stop(0ms);
    end_program(-1);
  }

  auto launched = run({"gtk-launch", kIdentifier});
  ASSERT_EQ(launched.status, 0) << launched.output;
  const std::string xid = main_window();
  ASSERT_FALSE(xid.empty());
  auto pid = window_property(xid, "_NET_WM_PID");
  end_program(std::stoi(pid.substr(pid.find('=') + 1)));

  // The system's package manager updates it: the check offers nothing, an install is refused.
  shell::updater::Settings update;
  update.target = "/usr/bin/tolm";
  EXPECT_TRUE(shell::updater::managed_by_package(update));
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

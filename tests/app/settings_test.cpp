/*
 * Drives the settings record through its text form and the settings file. settings_parse is
 * strict: any flaw in the text gives the whole default record, not a partial one.
 * settings_serialize writes a fixed member order. settings_store and settings_load go through the
 * file under the temporary home's app data, and after a failed write, settings_load still answers
 * the last stored record. settings_prepare_at runs at start, before any load. It moves an
 * unreadable file aside under a stamped name and deletes the temporary files of saves that never
 * finished.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "tests/support/temp_dir.h"

namespace tolm::app {
namespace {

namespace fs = std::filesystem;

// Starts from the defaults and applies one change, so each expected record differs from the
// defaults only in what the lambda sets.
Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

TEST(SettingsLoad, InputsToRecord) {
  const Settings defaults;
  struct Case {
    std::string name;
    std::string text;
    Settings expected;
  };
  // Any flaw gives the full defaults, even beside valid members: a byte-order mark, a duplicate
  // key, a null, a wrong type, trailing text, a second value, a non-object or invalid UTF-8.
  // Surrounding white space and unknown keys are accepted.
  const Case cases[] = {
      {"empty object", "{}", defaults},
      {"empty file", "", defaults},
      {"blank file", " \n\t ", defaults},
      {"mic only", R"({"mic_open": true})", with([](Settings& s) { s.mic_open = true; })},
      {"surrounding white space", "\r\n {\"taskbar_hide\":true} \n",
       with([](Settings& s) { s.taskbar_hide = true; })},
      {"byte-order mark", "\xEF\xBB\xBF{\"mic_open\": true}", defaults},
      {"duplicate key", R"({"mic_open": true, "mic_open": true})", defaults},
      {"null value", R"({"mic_open": true, "capture_protect": null})", defaults},
      {"boolean as text", R"({"mic_open": true, "taskbar_hide": "true"})", defaults},
      {"number as boolean", R"({"hotkey_force": 1})", defaults},
      {"trailing text", R"({"mic_open": true} x)", defaults},
      {"two values", R"({"mic_open": true}{})", defaults},
      {"not an object", "[true]", defaults},
      {"invalid UTF-8", "{\"hotkeys\": {\"a\": \"\xFF\"}}", defaults},
      {"unknown keys skipped", R"({"theme": "dark", "x": [1, {"y": null}], "mic_open": true})",
       with([](Settings& s) { s.mic_open = true; })},
      {"key case matters", R"({"Mic_Open": true})", defaults},
      {"partial hotkeys map", R"({"hotkeys": {"answer-latest": "ctrl+enter"}})",
       with([](Settings& s) { s.hotkeys["answer-latest"] = "ctrl+enter"; })},
      {"hotkey value not text", R"({"hotkeys": {"answer-latest": 5}})", defaults},
      {"hotkeys not a map", R"({"hotkeys": []})", defaults},
      {"every field",
       R"({"hotkeys":{},"mic_open":true,"capture_protect":false,"overlay_click_through":true,)"
       R"("taskbar_hide":true,"hotkey_force":true})",
       with([](Settings& s) {
         s.mic_open = true;
         s.capture_protect = false;
         s.overlay_click_through = true;
         s.taskbar_hide = true;
         s.hotkey_force = true;
       })},
  };
  // The whole record is compared, so a stray member set by the parse also fails the case.
  for (const auto& c : cases) EXPECT_EQ(settings_parse(c.text), c.expected) << c.name;
}

TEST(SettingsLoad, DefaultsHaveCaptureProtectionOn) {
  Settings s;
  EXPECT_TRUE(s.capture_protect);
  // capture_protect is the only flag that defaults to true.
  EXPECT_FALSE(s.mic_open || s.overlay_click_through || s.taskbar_hide || s.hotkey_force);
  EXPECT_TRUE(s.hotkeys.empty());
}

TEST(SettingsLoad, MissingFileAndUnknownFolderGiveDefaults) {
  test::TempHome home;
  EXPECT_EQ(settings_load(), Settings{});
  test::ScopedEnv env;
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  // With neither HOME nor XDG_DATA_HOME set, there is no settings path.
  EXPECT_EQ(settings_path(), std::nullopt);
  EXPECT_EQ(settings_load(), Settings{});
  // With no path, storing must not throw or abort.
  settings_store(with([](Settings& s) { s.mic_open = true; }));  // does nothing, reports nothing
}

TEST(SettingsStore, WrittenFormMatchesGoldenFile) {
  // The golden file is read from the source tree named by TOLM_SOURCE_DIR.
  auto golden = paths::read_file(fs::path(std::getenv("TOLM_SOURCE_DIR")) /
                                 "tests/app/golden/settings_one_binding.json");
  ASSERT_TRUE(golden);
  Settings s;
  s.hotkeys["answer-latest"] = "ctrl+shift+space";
  EXPECT_EQ(settings_serialize(s), *golden);
  // Two-space indent, members in a fixed order, and no newline after the closing brace.
  EXPECT_EQ(settings_serialize(Settings{}),
            "{\n  \"hotkeys\": {},\n  \"mic_open\": false,\n  \"capture_protect\": true,\n"
            "  \"overlay_click_through\": false,\n  \"taskbar_hide\": false,\n"
            "  \"hotkey_force\": false\n}");
}

TEST(SettingsStore, ReadModifyWriteCyclesKeepEachOthersChanges) {
  test::TempHome home;
  // First start: no folder yet; the first write creates it private.
  auto s = settings_load();
  s.capture_protect = false;
  // The first store creates the app data folder.
  settings_store(s);
  s = settings_load();
  s.taskbar_hide = true;
  settings_store(s);
  auto loaded = settings_load();
  // Each load sees the previous store, so the second cycle keeps the first one's change.
  EXPECT_FALSE(loaded.capture_protect);
  EXPECT_TRUE(loaded.taskbar_hide);

  struct stat st {};
  ASSERT_EQ(::stat(home.app_data().c_str(), &st), 0);
  // The created folder is owner-only, 0700; the file is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home.app_data() / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsStore, UnknownMembersDisappearAndTextsAreEscaped) {
  test::TempHome home;
  test::write_file(home.app_data() / "settings.json", R"({"theme":"dark","mic_open":true})");
  auto s = settings_load();
  s.hotkeys["odd\"key"] = "a\\b\n";
  settings_store(s);
  auto text = paths::read_file(home.app_data() / "settings.json");
  ASSERT_TRUE(text);
  // Only known members are written, so a store drops unknown ones read from the file.
  EXPECT_EQ(text->find("theme"), std::string::npos);
  // The quote in the key, and the backslash and newline in the value, come out escaped.
  EXPECT_NE(text->find(R"("odd\"key": "a\\b\n")"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
  EXPECT_EQ(settings_load(), s);
}

// A folder that cannot be written to: the write fails silently and the old file stays whole;
// the getters answer what was applied (the change lives in memory) until a write succeeds.
TEST(SettingsStore, FailureLeavesTheOldFileWholeAndTheChangeInMemory) {
  test::TempHome home;
  const fs::path file = home.app_data() / "settings.json";
  const Settings s = with([](Settings& x) { x.mic_open = true; });
  settings_store(s);
  const Settings t = with([](Settings& x) { x.hotkey_force = true; });
  {
    // While the folder is read-only, the store of t fails without a report, yet the load answers
    // t.
    test::ReadOnlyFile locked(home.app_data());
    settings_store(t);
    EXPECT_EQ(settings_load(), t);
  }
  ::chmod(home.app_data().c_str(), 0700);
  // Once write permission is back, the file on disk still parses to s, while the load keeps
  // answering t.
  EXPECT_EQ(settings_parse(paths::read_file(file).value_or("")), s);
  EXPECT_EQ(settings_load(), t);

  const Settings u = with([](Settings& x) { x.taskbar_hide = true; });
  settings_store(u);
  // The next successful store brings the file and the load back into agreement.
  EXPECT_EQ(settings_parse(paths::read_file(file).value_or("")), u);
  EXPECT_EQ(settings_load(), u);
}

// 2025-01-02 03:04:05 UTC.
constexpr auto kStartTime = std::chrono::system_clock::time_point(std::chrono::seconds(1735787045));

// One stray character must not cost the user their settings: the file is kept beside, byte for
// byte, one line names it, and the defaults go on without writing over it.
TEST(SettingsAtStart, AFileThatCannotBeReadIsKeptAsItWas) {
  // Pins the zone to UTC so the kept file's stamp, taken from kStartTime, does not depend on the
  // machine's zone.
  test::UtcTimeZone utc;
  // Three unreadable texts: trailing text after a valid object, a text where a boolean belongs,
  // and a cut-off value with an invalid byte.
  const std::string damaged[] = {
      "{\"mic_open\": true,\n  \"hotkeys\": {\"answer-latest\": \"ctrl+alt+a\"}}x",
      "{\"taskbar_hide\": \"true\"}",
      "{\"mic_open\": tr\xff",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    test::TempHome home;
    const fs::path file = home.app_data() / "settings.json";
    test::write_file(file, text);
    ::testing::internal::CaptureStderr();
    settings_prepare_at(file, kStartTime);
    const std::string err = ::testing::internal::GetCapturedStderr();

    // The kept name is the file's name, ".bad-", then the start time as date and time.
    const fs::path kept = home.app_data() / "settings.json.bad-20250102-030405";
    EXPECT_EQ(paths::read_file(kept), text);
    // The damaged file is moved aside, not copied, so the defaults start from no file.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(err.starts_with("tavik: settings file " + file.string() + " could not be read ("))
        << err;
    EXPECT_NE(err.find("kept it as " + kept.string()), std::string::npos) << err;
    // The message is exactly one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(settings_load(), Settings{});
    settings_store(with([](Settings& x) { x.taskbar_hide = true; }));
    // A later store writes a new settings.json and leaves the kept copy as it was.
    EXPECT_EQ(paths::read_file(kept), text);

    // Damaged again within the same second: kept under a name of its own.
    test::write_file(file, text);
    ::testing::internal::CaptureStderr();
    settings_prepare_at(file, kStartTime);
    ::testing::internal::GetCapturedStderr();
    // A second failure with the same stamp gets "-2" appended, and the first kept copy is not
    // overwritten.
    EXPECT_EQ(paths::read_file(home.app_data() / "settings.json.bad-20250102-030405-2"), text);
    EXPECT_EQ(paths::read_file(kept), text);
  }
}

TEST(SettingsAtStart, AReadableMissingOrBlankFileIsLeftAlone) {
  // Missing, empty, blank and valid files: none is reported, moved or copied.
  const std::optional<std::string> files[] = {std::nullopt, "", " \n", R"({"mic_open": true})"};
  for (const auto& text : files) {
    SCOPED_TRACE(text.value_or("(none)"));
    test::TempHome home;
    const fs::path file = home.app_data() / "settings.json";
    fs::create_directories(home.app_data());
    if (text) test::write_file(file, *text);
    ::testing::internal::CaptureStderr();
    settings_prepare_at(file, kStartTime);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(paths::read_file(file), text);
    // The folder holds only the settings file, or nothing when there was none.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.app_data()), fs::directory_iterator()),
              text ? 1 : 0);
  }
}

// A save killed before its rename leaves its temporary file; the next start clears them.
TEST(SettingsAtStart, TemporaryFilesOfUnfinishedSavesAreRemoved) {
  test::TempHome home;
  const fs::path dir = home.app_data();
  test::write_file(dir / "settings.json", R"({"mic_open": true})");
  // Leftovers named .settings.json.tmp followed by digits are removed.
  for (const char* name : {".settings.json.tmp123", ".settings.json.tmp4294967295"})
    test::write_file(dir / name, "{\"mic_op");
  // A temporary file of some other name is not the settings file's, so it stays.
  test::write_file(dir / ".other.json.tmp1", "x");
  settings_prepare_at(dir / "settings.json", kStartTime);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".other.json.tmp1", "settings.json"}));
  // The settings file itself is untouched by the cleanup.
  EXPECT_TRUE(settings_load().mic_open);
}

}  // namespace
}  // namespace tolm::app

#include "app/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "store/session_store.h"
#include "tests/support/fake_shell.h"
#include "tests/support/store/result.h"
#include "tests/support/temp_dir.h"

namespace tolm::app {
namespace {

namespace fs = std::filesystem;
using test::TempHome;
using test::write_file;

using test::FakeShell;

// Set-up without the local model server's autostart: its probes and lines are its own tests'.
void no_autostart(Application&) {}

fs::path former_of(const TempHome& home) {
  return home.data_home() / "dev.tavik.app";
}

struct MigrationCase {
  const char* name;
  std::function<void(const TempHome&)> arrange;
  // What standard error must read; "{former}" stands for the former folder's path.
  const char* stderr_text;
  std::function<void(const TempHome&)> check;
};

void PrintTo(const MigrationCase& c, std::ostream* os) {
  *os << c.name;
}

class Migration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(Migration, MovesOnlyAFormerFolderIntoAMissingAppDataFolder) {
  const MigrationCase& c = GetParam();
  TempHome home;
  c.arrange(home);
  ::testing::internal::CaptureStderr();
  migrate_app_data();
  std::string err = ::testing::internal::GetCapturedStderr();

  std::string expected = c.stderr_text;
  if (auto at = expected.find("{former}"); at != std::string::npos)
    expected.replace(at, 8, former_of(home).string());
  EXPECT_EQ(err, expected);
  c.check(home);
}

void former_folder(const TempHome& h) {
  write_file(former_of(h) / "settings.json", "{\"mic_open\":true}");
  write_file(former_of(h) / "context" / "jd.txt", "rust");
}

void moved(const TempHome& h) {
  EXPECT_FALSE(fs::exists(former_of(h)));
  EXPECT_EQ(paths::read_file(h.app_data() / "settings.json"), "{\"mic_open\":true}");
  EXPECT_EQ(paths::read_file(h.app_data() / "context" / "jd.txt"), "rust");
}

void former_kept(const TempHome& h) {
  EXPECT_EQ(paths::read_file(former_of(h) / "context" / "jd.txt"), "rust");
  EXPECT_EQ(paths::read_file(former_of(h) / "settings.json"), "{\"mic_open\":true}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Migration,
    ::testing::Values(
        MigrationCase{"OnlyFormer", former_folder, "tolm: migrated app data from {former}\n",
                      moved},
        MigrationCase{"BothFolders",
                      [](const TempHome& h) {
                        former_folder(h);
                        write_file(h.app_data() / "settings.json", "{}");
                      },
                      "",
                      [](const TempHome& h) {
                        former_kept(h);
                        EXPECT_EQ(paths::read_file(h.app_data() / "settings.json"), "{}");
                      }},
        MigrationCase{"FormerIsAFile",
                      [](const TempHome& h) { write_file(former_of(h), "not a folder"); }, "",
                      [](const TempHome& h) {
                        EXPECT_TRUE(fs::is_regular_file(former_of(h)));
                        EXPECT_FALSE(fs::exists(h.app_data()));
                      }},
        MigrationCase{"Neither", [](const TempHome&) {}, "",
                      [](const TempHome& h) { EXPECT_FALSE(fs::exists(h.app_data())); }},
        // A dangling link where the app-data folder goes: its metadata does not read, and the
        // rename of a folder onto it fails.
        MigrationCase{"RenameFails",
                      [](const TempHome& h) {
                        former_folder(h);
                        fs::create_symlink(h.home() / "nowhere", h.app_data());
                      },
                      "tolm: could not migrate app data (Not a directory) — starting fresh\n",
                      former_kept}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionStoreStep, OpensTavikDbInTheAppDataFolder) {
  TempHome home;
  ::testing::internal::CaptureStderr();
  auto step = open_session_store();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(step.store, nullptr);
  EXPECT_EQ(step.repair, std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(home.app_data() / "tavik.db"));
}

// The files of the app-data folder whose names begin with `prefix`.
std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
  std::ranges::sort(out);
  return out;
}

// A file that is no database, or a database whose pages are damaged: kept with its journal files
// byte for byte under a dated name, one line says where, and history starts anew.
TEST(SessionStoreStep, DamagedDatabaseIsKeptAsideAndANewOneOpens) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1735787045));
  test::UtcTimeZone utc;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no database",
       [](const fs::path& db) {
         write_file(db, std::string(4096, 'x'));
         write_file(db.string() + "-wal", "wal bytes");
         write_file(db.string() + "-shm", "shm bytes");
       },
       "(store: not an SQLite database)"},
      {"damaged pages",
       [](const fs::path& db) {
         ASSERT_NE(open_session_store().store, nullptr);  // a real database, closed again
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);  // the schema table's page header, right after the file header
         f << std::string(200, '\xff');
       },
       "(store: error returned from database: (code: 11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path db = home.app_data() / "tavik.db";
    c.damage(db);
    std::map<std::string, std::optional<std::string>> before;
    for (const char* suffix : {"", "-wal", "-shm"})
      before[suffix] = paths::read_file(db.string() + suffix);

    ::testing::internal::CaptureStderr();
    auto step = open_session_store([when] { return when; });
    const std::string err = ::testing::internal::GetCapturedStderr();

    const fs::path kept = home.app_data() / "tavik.db.bad-20250102-030405";
    ASSERT_TRUE(step.repair);
    ASSERT_EQ(step.repair->kept, kept);
    for (const auto& [suffix, bytes] : before)
      EXPECT_EQ(paths::read_file(kept.string() + suffix), bytes) << suffix;
    EXPECT_TRUE(err.starts_with("tavik: session store " + db.string() + " was damaged " + c.reason))
        << err;
    EXPECT_TRUE(err.ends_with("; kept it as " + kept.string() + " and started a new one\n")) << err;
    ASSERT_NE(step.store, nullptr);
    EXPECT_TRUE(test::result(step.store->start_session()).has_value());
  }
}

TEST(SessionStoreStep, ReadOnlyDatabaseDisablesTheStoreWithOneLine) {
  TempHome home;
  ASSERT_NE(open_session_store().store, nullptr);  // creates the file
  test::ReadOnlyFile read_only(home.app_data() / "tavik.db");
  ::testing::internal::CaptureStderr();
  auto step = open_session_store();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tavik: session store disabled: store: error returned from database: (code: 8) "
            "attempt to write a readonly database\n");
  EXPECT_EQ(step.store, nullptr);
  // Not damaged: nothing is moved.
  EXPECT_EQ(step.repair, std::nullopt);
  EXPECT_EQ(files_starting(home.app_data(), "tavik.db"), std::vector<std::string>{"tavik.db"});
}

TEST(SessionStoreStep, NoAppDataFolderDisablesTheStore) {
  test::ScopedEnv env;
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  ::testing::internal::CaptureStderr();
  auto step = open_session_store();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tavik: no app-data dir, session store disabled: unknown path\n");
  EXPECT_EQ(step.store, nullptr);
}

TEST(AppSetup, BuildsTheStateFromSettingsAndContext) {
  TempHome home;
  write_file(former_of(home) / "settings.json", R"({"mic_open": true})");
  write_file(former_of(home) / "context" / "resume.txt", "ten years of C++");
  FakeShell shell;

  ::testing::internal::CaptureStderr();
  app::Application app(load_app_state());
  app.bind(shell);
  auto result = app_setup(app, no_autostart);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(err, "tolm: migrated app data from " + former_of(home).string() + "\n");

  const AppState& state = app.state();
  EXPECT_TRUE(state.mic_open->load());  // the migrated settings are in use at once
  EXPECT_FALSE(state.ptt_held->load());
  EXPECT_EQ(state.context.get(),
            (std::map<std::string, std::string>{{"resume", "ten years of C++"}}));
  EXPECT_NE(state.store, nullptr);
  EXPECT_TRUE(state.hotkey_errors.get().empty());
  EXPECT_EQ(state.cancel.current(), 0u);
}

// Set-up keeps where the damaged database went, for the Diagnostics view; damaged settings
// are kept too, and neither is written over.
TEST(AppSetup, DamagedFilesAreKeptAndTheRunGoesOnFromScratch) {
  TempHome home;
  write_file(home.app_data() / "tavik.db", std::string(4096, 'x'));
  write_file(home.app_data() / "settings.json", "{\"mic_open\": true}}");
  FakeShell shell;
  ::testing::internal::CaptureStderr();
  app::Application app(load_app_state());
  app.bind(shell);
  ASSERT_TRUE(app_setup(app, no_autostart));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;

  const AppState& state = app.state();
  EXPECT_NE(state.store, nullptr);
  const auto kept_db = files_starting(home.app_data(), "tavik.db.bad-");
  ASSERT_EQ(kept_db.size(), 1u);
  ASSERT_TRUE(state.store_repair.get());
  EXPECT_EQ(state.store_repair.get()->kept, home.app_data() / kept_db[0]);
  // Nothing of a file that is no database was read: the History tab says so.
  EXPECT_EQ(state.store_repair.get()->salvaged, store::Salvaged{});
  const auto kept_settings = files_starting(home.app_data(), "settings.json.bad-");
  ASSERT_EQ(kept_settings.size(), 1u);
  EXPECT_EQ(paths::read_file(home.app_data() / kept_settings[0]), "{\"mic_open\": true}}");
  EXPECT_FALSE(state.mic_open->load());
}

TEST(AppSetup, FreshStartWithoutSettingsHasAClosedMicrophone) {
  TempHome home;
  FakeShell shell;
  ::testing::internal::CaptureStderr();
  app::Application app(load_app_state());
  app.bind(shell);
  ASSERT_TRUE(app_setup(app, no_autostart));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(app.state().mic_open->load());
  EXPECT_TRUE(app.state().context.get().empty());
}

TEST(AppSetup, ModelServerAutostartIsTheLastStep) {
  TempHome home;
  FakeShell shell;
  app::Application app(load_app_state());
  app.bind(shell);
  int started = 0;
  Application* given = nullptr;
  ASSERT_TRUE(app_setup(app, [&](Application& a) {
    ++started;
    given = &a;
  }));
  EXPECT_EQ(started, 1);
  EXPECT_EQ(given, &app);
}

// The program's set-up hook builds the state and hands the shell a handler that serves the
// program's commands at once; the stored parts load on a task meanwhile. A page's call that comes
// before them waits and is answered once they are in; a later start handed over before set-up is
// taken up then too. The test's thread is the main thread here: it runs what is posted to it.
TEST(ProgramOptions, SetUpHandsOverTheHandlerAndTakesUpAnEarlierSecondStart) {
  TempHome home;
  write_file(home.app_data() / "context" / "resume.txt", "ten years of C++");
  FakeShell shell;
  shell.hold_posts();
  shell.add("main", FakeShell::State{});
  shell::ShellOptions options = program_options({"tolm"});
  options.on_second_instance(shell, {"tolm"}, "/");
  EXPECT_EQ(shell.log(), std::vector<test::WindowOp>{});

  ::testing::internal::CaptureStderr();
  auto handler = options.setup(shell);
  ASSERT_TRUE(handler) << handler.error();
  ASSERT_TRUE(*handler);
  auto call = [&](std::string command, std::optional<Result<json::Json>>& answer) {
    shell::InvokeCall c;
    c.command = std::move(command);
    c.args = json::Json::object();
    c.window = "main";
    c.respond = [&answer](Result<json::Json> a) { answer = std::move(a); };
    return (*handler)(c);
  };
  std::optional<Result<json::Json>> early, unknown;
  EXPECT_TRUE(call("context_get", early));
  EXPECT_FALSE(call("no_such_command", unknown));  // the shell says it is not found, at once
  while (!early) {
    shell.wait_posted(1);
    shell.run_posted();
  }
  (void)::testing::internal::GetCapturedStderr();
  // Answered from the documents read at start, not from a state without them.
  EXPECT_EQ(*early, Result<json::Json>(json::Json{{"resume", 16}}));
  EXPECT_FALSE(unknown.has_value());
  shell.run_posted();
  // After set-up's own steps, the main window comes up for the later start, once.
  const std::vector<test::WindowOp> show_main{
      {"main", "show", ""}, {"main", "unminimize", ""}, {"main", "set_focus", ""}};
  const auto log = shell.log();
  ASSERT_GE(log.size(), show_main.size());
  EXPECT_EQ(std::vector<test::WindowOp>(log.end() - 3, log.end()), show_main);
  EXPECT_EQ(std::count(log.begin(), log.end(), show_main[0]), 1);

  std::optional<Result<json::Json>> mic, errors;
  EXPECT_TRUE(call("mic_open_get", mic));
  EXPECT_EQ(mic, std::optional<Result<json::Json>>(json::Json(false)));
  EXPECT_TRUE(call("hotkey_errors_get", errors));
  EXPECT_EQ(errors, std::optional<Result<json::Json>>(json::Json("")));
  options.before_exit();
}

TEST(AppSetup, MicOpenFlagIsSharedWithItsHolders) {
  Settings settings;
  settings.mic_open = true;
  AppState state;
  fill_app_state(state, settings, {}, {}, nullptr);
  SharedFlag held = state.mic_open;  // the audio path keeps its own handle
  state.mic_open->store(false);
  EXPECT_FALSE(held->load());
}

TEST(Application, EventsReachTheShellOnlyOnceBound) {
  Application app;
  test::FakeShell shell;
  app.events().emit("early", nullptr);
  app.bind(shell);
  app.events().emit("ollama-ready", nullptr);
  app.events().emit_to("main", "assist-token", "x");
  EXPECT_EQ(shell.events().names(), (std::vector<std::string>{"ollama-ready", "assist-token"}));
}

}  // namespace
}  // namespace tolm::app

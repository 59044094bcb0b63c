#include "app/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/command_line.h"
#include "app/commands/commands.h"
#include "app/dispatcher.h"
#include "app/hotkeys/hotkeys.h"
#include "app/windows/capture_windows.h"
#include "app/windows/window_ops.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/rt.h"
#include "llm/plugin_providers.h"
#include "prep/context.h"
#include "provision/ollama.h"
#include "session/session.h"
#include "store/recover.h"
#include "store/repair.h"
#include "store/sqlite.h"
#include "store/sqlite_store.h"
#include "web/config.h"

namespace tolm::app {

namespace fs = std::filesystem;

void migrate_app_data() {
  auto dir = paths::app_data_dir();
  if (!dir) return;
  std::error_code ec;
  const auto st = fs::status(*dir, ec);
  if (!ec && fs::exists(st))
    return;  // already there (or at least its metadata reads): nothing to move
  if (!dir->has_parent_path()) return;
  const fs::path former = dir->parent_path() / std::string(paths::kFormerIdentifier);
  if (!fs::is_directory(former, ec)) return;
  fs::rename(former, *dir, ec);
  if (ec) {
    log::line("tolm: ",
              fmt::format("could not migrate app data ({}) — starting fresh", ec.message()));
    return;
  }
  log::line("tolm: ", fmt::format("migrated app data from {}", former.string()));
}

namespace {

// How long quit waits for stopped commands to end.
constexpr std::chrono::milliseconds kCommandStopLimit{300};

// Every SQLite database begins so (an empty file becomes one on opening).
bool lacks_database_header(const fs::path& file) {
  constexpr std::string_view kHeader("SQLite format 3\0", 16);
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() > 0 && std::string_view(head, std::size_t(in.gcount())) != kHeader;
}

std::string damaged_line(const fs::path& file, const store::Repair& r) {
  std::string line =
      fmt::format("session store {} was damaged ({}); kept it as {} and started a new one",
                  file.string(), r.damage, r.kept.string());
  if (r.salvaged != store::Salvaged{})
    line += " holding what could still be read: " + store::salvage_summary(r.salvaged);
  return line;
}

}  // namespace

SessionStoreStep open_session_store(StoreClock clock,
                                    std::function<void(const store::Repair&)> reset) {
  SessionStoreStep step;
  auto dir = paths::app_data_dir();
  if (!dir) {
    log::line("tavik: ", fmt::format("no app-data dir, session store disabled: {}", dir.error()));
    return step;
  }
  (void)paths::create_private_dir(*dir);  // a failure here shows up as the store's own
  const fs::path file = *dir / "tavik.db";
  // Repairs during opening are this step's; later ones go to `reset`.
  auto at_start = std::make_shared<PlainMutex<std::optional<store::Repair>>>();
  store::PoolOptions options;
  options.clock = clock;
  std::error_code no_self;
  options.recovery = store::recovery_tools_for(fs::read_symlink("/proc/self/exe", no_self));
  options.repaired = [file, at_start, reset](const store::Repair& r) {
    log::line("tavik: ", damaged_line(file, r));
    at_start->set(r);
    if (reset) reset(r);
  };
  // A file that is no database at all is moved before SQLite opens it, as opening removes the
  // journal files beside it; a damaged one that opens is repaired by the store itself.
  std::optional<std::string> damage;
  Result<std::shared_ptr<store::SqliteStore>> opened =
      std::unexpected(AppError::message("store: not an SQLite database"));
  if (lacks_database_header(file)) {
    damage = opened.error().display();
  } else {
    opened = store::open_store(file, options);
    if (!opened && store::sqlite::describes_damaged_file(opened.error().display()))
      damage = opened.error().display();
  }
  step.repair = at_start->get();
  if (damage) {
    if (auto kept = store::set_aside_database(file, clock())) {
      // Nothing of a file that does not open can be read.
      step.repair = store::Repair{*kept, *damage, {}};
      log::line("tavik: ", damaged_line(file, *step.repair));
      opened = store::open_store(file, options);
    }
  }
  if (!opened) {
    log::line("tavik: ", fmt::format("session store disabled: {}", opened.error().display()));
    return step;
  }
  step.store = std::move(*opened);
  return step;
}

void load_provider_plugins() {
  auto dir = paths::app_data_dir();
  if (!dir) return;
  for (const auto& error : llm::open_provider_plugins(*dir / "plugins"))
    log::line("tavik plugins: ", error);
}

void fill_app_state(AppState& state, const Settings& settings,
                    std::map<std::string, std::string> hotkeys,
                    std::map<std::string, std::string> context,
                    std::shared_ptr<store::SessionStore> store) {
  state.mic_open = make_flag(settings.mic_open);
  state.hotkeys.set(std::move(hotkeys));
  state.context.set(std::move(context));
  state.store = std::move(store);
}

void start_ollama_autostart(Application& app) {
  // Once per program start; it never holds up set-up and nothing waits for it.
  rt::spawn([&app](std::stop_token stop) {
    provision::ollama_autostart(app.events(), provision::autostart_options(), stop);
  });
}

std::shared_ptr<AppState> new_app_state() {
  migrate_app_data();
  // Before the first read of the settings, and so before anything can save over them.
  settings_prepare();
  auto state = std::make_shared<AppState>();
  fill_app_state(*state, settings_load(), effective_hotkey_bindings(), {}, nullptr);
  return state;
}

StoredParts load_stored_parts(const std::shared_ptr<AppState>& state) {
  StoredParts parts;
  // The store lives in the state: the state is only weakly held by what the store keeps.
  parts.store = open_session_store([] { return std::chrono::system_clock::now(); },
                                   [weak = std::weak_ptr<AppState>(state)](const store::Repair& r) {
                                     if (auto owner = weak.lock()) owner->store_repair.set(r);
                                   });
  load_provider_plugins();
  parts.context = prep::load_context_documents();
  return parts;
}

void put_stored_parts(AppState& state, StoredParts parts) {
  state.context.set(std::move(parts.context));
  state.store = std::move(parts.store.store);
  if (parts.store.repair) state.store_repair.set(std::move(parts.store.repair));
}

std::shared_ptr<AppState> load_app_state() {
  auto state = new_app_state();
  put_stored_parts(*state, load_stored_parts(state));
  return state;
}

Result<> app_setup(Application& app, const std::function<void(Application&)>& autostart) {
  AppState& state = app.state();
  const Settings settings = settings_load();
  // Services: the updater, the restart and the global shortcuts come with the shell (the
  // updater configured in `program_options`, the shortcuts through `Application::shell`).
  register_startup_hotkeys(app, state, state.hotkeys.get());
  if (auto notice = hotkey_notice(app); !notice.empty()) log::line("tavik: ", notice);
  resume_hotkeys_when_page_leaves(app);
  captures_follow_the_overlay(app);
  follow_keyboard_changes(app);
  setup_main_window(app, [&app](const std::map<std::string, std::string>& map) {
    return register_hotkeys(app, map);
  });
  TRY(app.shell() ? app.shell()->add_tray(tray_spec(app)) : no_shell());
  apply_saved_window_flags(app, settings);
  autostart(app);
  return {};
}

void register_startup_hotkeys(Application& app, AppState& state,
                              const std::map<std::string, std::string>& hotkeys) {
  auto done = register_hotkeys(app, hotkeys);
  if (done) return;
  log::line("tavik: ", fmt::format("some hotkeys failed to register: {}", done.error()));
  state.hotkey_errors.set(done.error().display());
}

void setup_main_window(Application& app, RegisterHotkeys register_hotkeys) {
  shell::Window* main = app.window("main");
  if (!main) return;
  (void)main->set_title("Tolm");
  attach_main_window_handlers(app, std::move(register_hotkeys));
}

void apply_saved_window_flags(Application& app, const Settings& settings) {
  apply_content_protection(app, settings.capture_protect);
  apply_taskbar_hide(app, settings.taskbar_hide);
  if (settings.overlay_click_through)
    (void)on_window(app, "overlay",
                    [](shell::Window& w) { return w.set_ignore_cursor_events(true); });
}

namespace {

// What reaches the program before set-up has built it, and what set-up leaves for the end of the
// process. Lives until the process ends; it ends without tearing it down.
struct Startup {
  Endpoints endpoints;
  std::optional<std::string> action;  // the first start's
  // Main thread only.
  Application* app = nullptr;                         // once the stored parts are in the state
  std::vector<std::vector<std::string>> handed_over;  // later starts' command lines
  std::vector<shell::InvokeCall> held;                // pages' calls that came before
  // Any thread: `before_exit` may run on any.
  std::atomic<const Dispatcher*> dispatcher{nullptr};
  std::atomic<AppState*> state{nullptr};
};

bool known_command(std::span<const Command> table, std::string_view name) {
  return std::ranges::any_of(table, [name](const Command& c) { return c.name == name; });
}

// The main thread's part: the state from the settings, the hotkeys and the rest of
// `app_setup`, so that the windows can show once it returns. The store, the plug-ins and the
// context documents load on a task meanwhile; the pages' calls to the program's commands wait
// for them, and so do set-up's end (`set_up_done`), the first start's action and later starts.
Result<shell::InvokeHandler> set_up(Startup& startup, shell::App& shell) {
  auto* app = new Application(new_app_state(), startup.endpoints);
  app->bind(shell);
  TRY(app_setup(*app));
  const auto table = commands::command_table();
  const auto* dispatcher = new Dispatcher(*app, {table.begin(), table.end()});
  startup.dispatcher.store(dispatcher);
  auto handle = dispatcher->handler();
  rt::spawn([&startup, app, handle](std::stop_token) {
    auto parts = load_stored_parts(app->shared_state());
    app->post_to_main([&startup, app, handle, parts = std::move(parts)]() mutable {
      put_stored_parts(app->state(), std::move(parts));
      // Only now for `before_exit`, which may read the store from any thread.
      startup.state.store(&app->state());
      startup.app = app;
      app->set_up_done();
      run_when_up(*app, std::move(startup.action));
      for (const auto& args : std::exchange(startup.handed_over, {})) on_second_start(*app, args);
      for (auto& call : std::exchange(startup.held, {})) handle(call);
    });
  });
  // A page's calls also tell when it listens, for actions that wait for the program to be up.
  return [&startup, app, table, handle](shell::InvokeCall& call) {
    app->page_called(call.window);
    if (startup.app) return handle(call);
    if (!known_command(table, call.command)) return false;
    startup.held.push_back(std::move(call));
    return true;
  };
}

}  // namespace

shell::ShellOptions program_options(std::vector<std::string> args, Endpoints endpoints) {
  auto* startup = new Startup;
  startup->endpoints = std::move(endpoints);
  shell::ShellOptions options;
  options.args = std::move(args);
  if (auto line = parse_command_line(options.args); line) startup->action = line->action;
  // Command bodies see their stop before the process ends; a body that ignores it is cut off.
  // A session being recorded is ended, as Stop would end it (its last words are not waited for),
  // so History does not show it live for ever.
  options.before_exit = [startup] {
    if (const Dispatcher* dispatcher = startup->dispatcher.load())
      (void)dispatcher->stop_tasks(kCommandStopLimit);
    if (AppState* state = startup->state.load())
      session::end_store_session_within(*state, session::kQuitSessionEndLimit);
  };
  const auto& update = web::config::updater();
  options.updater.endpoint = std::string(update.endpoints[0]);
  options.updater.pubkey = std::string(update.pubkey);
  options.setup = [startup](shell::App& shell) { return set_up(*startup, shell); };
  options.on_second_instance = [startup](shell::App&, const std::vector<std::string>& args,
                                         const std::string&) {
    // A later start handed over before set-up has run waits for it: its window shows, and its
    // action runs, once the program is there.
    if (startup->app)
      on_second_start(*startup->app, args);
    else
      startup->handed_over.push_back(args);
  };
  return options;
}

}  // namespace tolm::app

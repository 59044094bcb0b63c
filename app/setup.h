#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "app/state.h"
#include "app/windows/tray.h"
#include "shell/app.h"

namespace tolm::app {

// The shell options of the program. Its set-up hook runs once on the main thread when the event
// loop is ready: it builds the state from the settings (`new_app_state`), the one application
// over it and the shell, puts it in place on the desktop (`app_setup`), and hands the shell the
// handler of a dispatcher of every command; the windows show then. The stored parts
// (`load_stored_parts`) load on a task meanwhile: the pages' calls to known commands wait for
// them (others are declined at once), and so do set-up's end, the first start's action and a
// later start's command line handed over before. A call that comes before the hook is answered
// by the shell. An error in set-up is fatal to the process.
shell::ShellOptions program_options(std::vector<std::string> args, Endpoints endpoints = {});

// Starts the local model server's autostart (`provision::ollama_autostart`) as a background task,
// never awaited.
void start_ollama_autostart(Application& app);

// The state from what is stored: `new_app_state`, then `load_stored_parts` put in it. A store
// repaired later in the run tells the state where the damaged file went.
std::shared_ptr<AppState> load_app_state();

// The state's part that the hotkeys need, on the main thread: moves the former app-data folder,
// prepares the settings, and fills the state from them (no store, no context documents yet).
std::shared_ptr<AppState> new_app_state();

// Puts `app` in place on the desktop: the hotkeys, the main window's handlers, the tray and the
// saved window flags. Its last step is `autostart` (tests pass their own).
Result<> app_setup(Application& app,
                   const std::function<void(Application&)>& autostart = start_ollama_autostart);

// The steps of both, in the order they run: `new_app_state`'s, then `load_stored_parts`'.

// Moves the former identifier's folder to the app-data folder when only the former exists.
void migrate_app_data();

// `tavik.db` in the app-data folder; nothing (after one line on standard error) when it cannot
// be opened, and the program runs without history. A damaged file (no database, or one damaged
// inside, found at start or by a later statement) is moved aside with its companion files
// (`paths::set_aside`, one line says where) and a new store takes its place with what could
// still be read; `reset` hears of each repair (where the file went, what came over), also
// during the run.
struct SessionStoreStep {
  std::shared_ptr<store::SessionStore> store;
  std::optional<store::Repair> repair;  // the repair at start
};
using StoreClock = std::function<std::chrono::system_clock::time_point()>;
SessionStoreStep open_session_store(
    StoreClock clock = [] { return std::chrono::system_clock::now(); },
    std::function<void(const store::Repair&)> reset = {});

// The provider plug-ins of the app-data folder's "plugins" folder; one line on standard error
// per refused manifest. Nothing happens when there is no app-data folder.
void load_provider_plugins();

// Then the context documents, as stored (`prep::load_context_documents`).

// What is read from the app-data folder and needs no main thread: the session store (where a
// store repaired later in the run tells `state`), the provider plug-ins (loaded here), the
// context documents (`prep::load_context_documents`).
struct StoredParts {
  SessionStoreStep store;
  std::map<std::string, std::string> context;
};
StoredParts load_stored_parts(const std::shared_ptr<AppState>& state);
// Puts them in the state, before any command can read it.
void put_stored_parts(AppState& state, StoredParts parts);

// The state from defaults, with the values set-up read.
void fill_app_state(AppState& state, const Settings& settings,
                    std::map<std::string, std::string> hotkeys,
                    std::map<std::string, std::string> context,
                    std::shared_ptr<store::SessionStore> store);

// `app_setup`'s steps:

// Registers the map; a failure is printed and kept in `hotkey_errors` for the page.
void register_startup_hotkeys(Application& app, AppState& state,
                              const std::map<std::string, std::string>& hotkeys);

// Titles `main` "Tolm" and attaches its close and focus handlers; nothing without it.
void setup_main_window(Application& app, RegisterHotkeys register_hotkeys);

// Then the tray (`tray_spec`); a tray that cannot be built ends set-up.

// Capture protection and taskbar hiding as stored, always; click-through only when stored on.
void apply_saved_window_flags(Application& app, const Settings& settings);

}  // namespace tolm::app

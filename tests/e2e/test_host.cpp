// The program under test: the same start-up, set-up and dispatcher as `tolm`
// (`app::program_options`), plus a control socket (path in TOLM_TEST_CONTROL) through which a
// test drives the pages; the requests are described in tests/e2e/control_server.h. With
// `--bare` it runs the shell alone with one command of its own, `test_echo`, for the shell's
// tests. TOLM_TEST_UPDATE_ENDPOINT and TOLM_TEST_UPDATE_PUBKEY replace the updater's release
// address and key, TOLM_TEST_CLOUD_STT_ENDPOINT the cloud transcription provider's base address,
// TOLM_TEST_CLOUD_CHAT_ENDPOINT the base address of the openai, deepseek and openrouter chat rows
// and TOLM_TEST_CLOUD_CHAT_MODEL their default model,
// TOLM_TEST_WEB_EXTENSIONS_DIR the request filter's folder; TOLM_TEST_NO_RECORDER leaves the pages
// without the event recorder (for memory benches).
// Built for tests only; the program itself carries no such hook.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/setup.h"
#include "llm/providers.h"
#include "shell/app.h"
#include "shell/app_gtk.h"
#include "solve/ocr_engine.h"
#include "tests/e2e/control_server.h"

namespace {

tolm::shell::ShellOptions bare_options(std::vector<std::string> args) {
  tolm::shell::ShellOptions options;
  options.args = std::move(args);
  options.setup = [](tolm::shell::App&) -> tolm::Result<tolm::shell::InvokeHandler> {
    return [](tolm::shell::InvokeCall& call) {
      if (call.command != "test_echo") return false;
      call.respond(call.args);
      return true;
    };
  };
  return options;
}

tolm::shell::ShellOptions program_options(std::vector<std::string> args) {
  // As the program's entry does: before the shell makes the app-data folder.
  tolm::app::migrate_app_data();
  tolm::app::Endpoints endpoints;
  // Listening tests answer cloud transcription from a server of their own.
  if (const char* stt = std::getenv("TOLM_TEST_CLOUD_STT_ENDPOINT"))
    endpoints.cloud_transcription = stt;
  // Solve tests answer cloud chat from a model server of their own.
  if (const char* chat = std::getenv("TOLM_TEST_CLOUD_CHAT_ENDPOINT")) {
    const char* model = std::getenv("TOLM_TEST_CLOUD_CHAT_MODEL");
    std::vector<tolm::llm::BuiltinOverride> rows;
    for (const char* id : {"openai", "deepseek", "openrouter"})
      rows.push_back({id, chat, model ? model : ""});
    tolm::llm::override_builtin_rows(std::move(rows));
  }
  auto options = tolm::app::program_options(std::move(args), std::move(endpoints));
  // Update tests serve their own releases, signed with a key of their own.
  if (const char* endpoint = std::getenv("TOLM_TEST_UPDATE_ENDPOINT"))
    options.updater.endpoint = endpoint;
  if (const char* pubkey = std::getenv("TOLM_TEST_UPDATE_PUBKEY")) options.updater.pubkey = pubkey;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  tolm::solve::ocr_threads_wait_passively();  // as the program starts
  std::vector<std::string> args(argv, argv + argc);
  const bool bare = std::ranges::count(args, "--bare") > 0;
  auto options = bare ? bare_options(std::move(args)) : program_options(std::move(args));
  // A host lies elsewhere in the build tree than the program, so it names the filter's folder;
  // a test that replaces the filter while the host runs names a copy of its own.
  const char* filters = std::getenv("TOLM_TEST_WEB_EXTENSIONS_DIR");
  options.web_extensions_dir = filters ? filters : TOLM_WEB_EXTENSIONS_DIR;
  options.setup = [setup = std::move(options.setup)](
                      tolm::shell::App& app) -> tolm::Result<tolm::shell::InvokeHandler> {
    auto handler = TRY(setup(app));
    TRY(tolm::test::host::start_control(static_cast<tolm::shell::GtkApp&>(app)));
    return handler;
  };
  return tolm::shell::run(std::move(options));
}

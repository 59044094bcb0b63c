// The shell with a test driver: the same start-up as the program, plus a control socket (path in
// TOLM_TEST_CONTROL) through which a test drives the pages. Built for tests only; the program
// itself carries no such hook. The requests are described in tests/e2e/control_server.h.
#include <string>
#include <utility>

#include "shell/app.h"
#include "shell/app_gtk.h"
#include "tests/e2e/control_server.h"

int main(int argc, char** argv) {
  tolm::shell::ShellOptions options;
  options.args.assign(argv, argv + argc);
  options.invoke_handler = [](tolm::shell::InvokeCall& call) {
    if (call.command != "test_echo") return false;
    call.respond(call.args);
    return true;
  };
  options.setup = [](tolm::shell::App& app) -> std::expected<void, std::string> {
    return tolm::test::host::start_control(static_cast<tolm::shell::GtkApp&>(app));
  };
  return tolm::shell::run(std::move(options));
}

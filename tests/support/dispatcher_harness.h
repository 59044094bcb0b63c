#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "base/json.h"
#include "tests/support/fake_shell.h"
#include "tests/support/recording_sink.h"

namespace tolm::store {
class SessionStore;
}

namespace tolm::test {

// What a call came back with, and how often its responder ran.
struct CallReply {
  std::expected<json::Json, std::string> answer;
  int answers = 0;
};

// Calls `command` as the shell does for the page in `window`: the argument text read like the
// bridge reads it, and a call the dispatcher declines answered "Command {} not found". Waits
// for the answer, then briefly for a wrong second one.
CallReply invoke(const app::Dispatcher& dispatcher, std::string_view command,
                 std::string_view args_text, std::string_view window = "main",
                 bool raw_body = false);

// The program's commands as declared, each with its own body.
std::vector<app::Command> program_commands();
// The program's declarations of the named commands only (names, modes, arguments), each with the
// body given here instead of its own.
std::vector<app::Command> with_bodies(
    std::initializer_list<std::pair<std::string_view, decltype(app::Command::body)>> bodies);

// The real dispatcher with every production body, over a fresh state and the real application
// bound to the shell fake.
class Harness {
 public:
  // `store` becomes the state's store; none: the program without history.
  explicit Harness(std::shared_ptr<store::SessionStore> store = nullptr);

  // The answer as compact JSON text, or the error text.
  std::expected<std::string, std::string> call(std::string_view command,
                                               std::string_view args_json_text = "{}",
                                               std::string_view window = "main");

  app::AppState& state() { return *state_; }
  RecordingSink& events() { return shell_.events(); }
  FakeShell& shell() { return shell_; }
  app::Application& app() { return app_; }
  const app::Dispatcher& dispatcher() const { return dispatcher_; }

 private:
  FakeShell shell_;
  std::shared_ptr<app::AppState> state_;
  app::Application app_;
  app::Dispatcher dispatcher_;
};

}  // namespace tolm::test

/*
 * Drives the application's command dispatcher the way the shell would, for tests. invoke turns a
 * command into a shell call whose responder fulfils a promise once and counts every answer.
 * Harness wires a fresh state, the real application bound to a fake shell and the full command
 * table, and checks each call answered at most once. with_bodies keeps the program's declarations
 * but swaps in test bodies.
 */
#include "tests/support/dispatcher_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "app/commands/commands.h"

namespace tolm::test {

using namespace std::chrono_literals;

namespace {
constexpr auto kAnswerGuard = 120s;
}

CallReply invoke(const app::Dispatcher& dispatcher, std::string_view command,
                 std::string_view args_text, std::string_view window, bool raw_body) {
  // Unparseable argument text fails the test and is replaced by an empty object, so the call still
  // goes out.
  auto args = json::parse_strict(args_text);
  EXPECT_TRUE(args.has_value()) << args_text;
  auto promise = std::make_shared<std::promise<std::expected<json::Json, std::string>>>();
  auto future = promise->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  shell::InvokeCall c;
  c.command = command;
  c.args = args ? *args : json::Json::object();
  c.raw_body = raw_body;
  c.window = window;
  // Errors kept as the page reads them.
  c.respond = [promise, count](Result<json::Json> a) {
    // Only the first answer reaches the promise, since a second set_value would throw; later
    // answers only raise the count that invoke reports.
    if (count->fetch_add(1) != 0) return;
    if (a)
      promise->set_value(std::move(*a));
    else
      promise->set_value(std::unexpected(a.error().display()));
  };
  // A declined call gets the same not-found error the shell would give, with zero answers.
  if (!dispatcher.handle(c)) {
    EXPECT_EQ(count->load(), 0) << "a declined call must leave its responder alone";
    return {std::unexpected(app::command_not_found(command)), 0};
  }
  // Only a guard against a call that is never answered: a command that runs programs (a
  // verification starts an interpreter through a version manager's shim several times) takes
  // well over 10 s on a machine whose cores are all busy.
  if (future.wait_for(kAnswerGuard) != std::future_status::ready) {
    ADD_FAILURE() << command << " was never answered";
    return {std::unexpected(std::string("<no answer>")), 0};
  }
  CallReply r{future.get(), 0};
  std::this_thread::sleep_for(5ms);  // room for a wrong second answer to show up
  r.answers = count->load();
  return r;
}

std::vector<app::Command> program_commands() {
  const auto table = app::commands::command_table();
  return {table.begin(), table.end()};
}

std::vector<app::Command> with_bodies(
    std::initializer_list<std::pair<std::string_view, decltype(app::Command::body)>> bodies) {
  const auto table = app::commands::command_table();
  std::vector<app::Command> out;
  for (const auto& [name, body] : bodies) {
    // An unknown name fails the test and is left out, so the result can be shorter than the list
    // given.
    auto index = app::find_command(table, name);
    EXPECT_TRUE(index.has_value()) << name << " is no command of the program";
    if (!index) continue;
    app::Command command = table[*index];
    command.body = body;
    out.push_back(std::move(command));
  }
  return out;
}

namespace {
std::shared_ptr<app::AppState> state_with(std::shared_ptr<store::SessionStore> store) {
  auto state = std::make_shared<app::AppState>();
  state->store = std::move(store);
  return state;
}
}  // namespace

Harness::Harness(std::shared_ptr<store::SessionStore> store)
    : state_(state_with(std::move(store))), app_(state_), dispatcher_(app_, program_commands()) {
  app_.bind(shell_);
}

std::expected<std::string, std::string> Harness::call(std::string_view command,
                                                      std::string_view args_json_text,
                                                      std::string_view window) {
  CallReply r = invoke(dispatcher_, command, args_json_text, window);
  EXPECT_LE(r.answers, 1) << command << " answered more than once";
  if (!r.answer) return std::unexpected(std::move(r.answer.error()));
  return json::dump_compact(*r.answer);
}

}  // namespace tolm::test

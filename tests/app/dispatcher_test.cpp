/*
 * Tests the command dispatcher over the program's command table: a call's name is looked up
 * exactly, its arguments are read by kind in declared order, and its body runs on the calling
 * thread for Sync commands or on another thread for Async ones, with one answer per call. Most
 * tests replace every body with echo, which answers the arguments it read, so the expected JSON
 * shows exactly how each input was parsed. Other tests plug in bodies through with_bodies to watch
 * threads, errors, stop tokens and answer counts. InvokeRoute tests the shell's answer before and
 * after the program's handler is set.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "app/commands/commands.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/fake_shell.h"
#include "tests/support/release_mark.h"

namespace tolm::app {
namespace {

using namespace std::chrono_literals;

using test::CallReply;
using test::FakeShell;

// The page's side of a call, from the main window.
CallReply call(const Dispatcher& d, std::string_view command, std::string_view args_text,
               bool raw_body = false) {
  // The caller is always the "main" window; raw_body sends a bytes payload in place of JSON
  // arguments.
  return test::invoke(d, command, args_text, "main", raw_body);
}

// A body that answers what it was given, so tests see exactly what the dispatcher read.
Outcome echo(Inputs& in) {
  // Keys are written in the command's declared argument order, and the compact dump keeps that
  // order, so the expected texts spell keys in declaration order.
  json::Json out = json::Json::object();
  const Command& command = in.command();
  for (const ArgSpec& arg : command.args) {
    std::string key(arg.key);
    switch (arg.kind) {
      case ArgKind::Text:
        out[key] = in.text(key);
        break;
      case ArgKind::OptText: {
        auto v = in.opt_text(key);
        // A missing optional text and a null one both read as empty and echo as null.
        out[key] = v ? json::Json(*v) : json::Json(nullptr);
        break;
      }
      case ArgKind::Bool:
        out[key] = in.flag(key);
        break;
      case ArgKind::OptIndex: {
        auto v = in.opt_index(key);
        // An optional index behaves the same way: absent or null echoes null, and a number echoes
        // as given.
        out[key] = v ? json::Json(*v) : json::Json(nullptr);
        break;
      }
      case ArgKind::Id:
        out[key] = in.id(key);
        break;
      case ArgKind::StringMap: {
        json::Json m = json::Json::object();
        // Each map entry is copied as text to text, so an accepted map echoes unchanged.
        for (const auto& [k, v] : in.string_map(key)) m[k] = v;
        out[key] = m;
        break;
      }
      case ArgKind::PairList: {
        json::Json l = json::Json::array();
        // Each pair becomes a two-element array, e.g. samples [["1","2"]] echoes as [["1","2"]].
        for (const auto& [a, b] : in.pairs(key)) l.push_back({a, b});
        out[key] = l;
        break;
      }
      case ArgKind::OptRegion:
      case ArgKind::OptMode: {
        // The record comes back wrapped twice, once for the read and once for presence; a failed
        // read and an absent value both echo as null, and any other value echoes as read.
        auto r = in.read_opt_record<json::Json>(
            key, [](const json::Json& v) -> json::Read<json::Json> { return v; });
        out[key] = (r && *r) ? **r : json::Json(nullptr);
        break;
      }
      case ArgKind::AnswerRequest: {
        // This reader stands in for the owner's reader: a present value that is not an object,
        // null included, fails with the "struct AssistArgs" text, while a missing key is refused
        // by the dispatcher before any reader runs.
        auto r = in.read_record<json::Json>(key, [](const json::Json& v) -> json::Read<json::Json> {
          if (!v.is_object()) return fail(json::invalid_type(v, "struct AssistArgs"));
          return v;
        });
        // The read error is the call's answer, already prefixed with the argument and command
        // names.
        if (!r) return std::unexpected(r.error());
        out[key] = *r;
        break;
      }
    }
  }
  // Only commands that read their caller window get "window", written after every argument, which
  // is why assist_generate echoes "window":"main" last.
  if (command.window == CallerWindow::Read) out["window"] = in.window();
  return out;
}

// The program's declarations, every body an echo.
std::vector<Command> echo_table() {
  // Names, modes and argument specs stay as declared; only the bodies are replaced.
  auto table = test::program_commands();
  for (Command& command : table) command.body = Body(echo);
  return table;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so app_ exists before dispatcher_ takes it; binding
  // then happens before each test body.
  void SetUp() override { app_.bind(shell_); }
  FakeShell shell_;
  app::Application app_;
  Dispatcher dispatcher_{app_, echo_table()};
};

std::string dump(const CallReply& r) {
  // Gives the same form as Case::expected: compact JSON, or "ERR " followed by the error text.
  return r.answer ? json::dump_compact(*r.answer) : "ERR " + r.answer.error();
}

// What the dispatcher and the page rely on, for every command however many there are: one
// declaration per name, found by that name, with a body of the right form and readable arguments.
TEST(CommandTable, EveryCommandDeclaredOnceWithItsBodyAndArguments) {
  // This is the production table, not the echo one.
  const auto table = commands::command_table();
  ASSERT_FALSE(table.empty());
  std::set<std::string_view> names;
  std::set<Mode> modes;
  for (const Command& command : table) {
    SCOPED_TRACE(command.name);
    EXPECT_TRUE(names.insert(command.name).second) << "declared twice";
    // The lookup by name must land on this very entry; with a duplicate it would find an earlier
    // position.
    EXPECT_EQ(find_command(table, command.name), static_cast<std::size_t>(&command - table.data()));
    // The page calls it by this name: lower-case words joined by underscores.
    EXPECT_FALSE(command.name.empty());
    // npos means every character is a lower-case ASCII letter, a digit or an underscore.
    EXPECT_EQ(command.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"),
              std::string_view::npos);
    modes.insert(command.mode);
    // A body is either an immediate Body or a DeferredBody, and an empty one of either form counts
    // as missing.
    if (const auto* body = std::get_if<Body>(&command.body)) {
      EXPECT_TRUE(*body) << "no body";
    } else {
      EXPECT_TRUE(std::get<DeferredBody>(command.body)) << "no body";
      EXPECT_EQ(command.mode, Mode::Sync) << "a deferred body answers a synchronous call only";
    }
    std::set<std::string_view> keys;
    for (const ArgSpec& arg : command.args) {
      EXPECT_FALSE(arg.key.empty());
      EXPECT_TRUE(keys.insert(arg.key).second) << arg.key << " declared twice";
    }
  }
  // The table uses both modes and no other.
  EXPECT_EQ(modes, (std::set<Mode>{Mode::Sync, Mode::Async}));
}

struct Case {
  const char* command;
  const char* args;
  const char* expected;  // compact JSON of the answer, or "ERR " + the error text
};

// gtest prints a failing parameter through this, as command and argument text, in place of raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.command << " " << c.args;
}

class DispatcherCases : public DispatcherTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DispatcherCases, AnswersExactly) {
  const Case& c = GetParam();
  CallReply r = call(dispatcher_, c.command, c.args);
  EXPECT_EQ(dump(r), c.expected);
  // Only names the production table knows get the one-answer count; names that are not found, such
  // as " mic_open_set", are checked by their error text alone.
  if (find_command(commands::command_table(), c.command)) {
    EXPECT_EQ(r.answers, 1);
  }
}

// A refused name is quoted as given, so a leading space shows as two spaces. Undeclared keys are
// ignored, and an array body counts as missing every key. 1e2 reads as the float 100.0 and is
// refused where an integer is expected. Ids accept exactly the i64 range, so 9223372036854775808
// fails. The lone surrogate becomes the bytes EF BF BD (U+FFFD). When several inputs are wrong, as
// with session_start and sttMode 5, the first declared argument's error is the answer.
const Case kCases[] = {
    // Names: exact, whole, case-sensitive.
    {"MIC_OPEN_SET", "{}", "ERR Command MIC_OPEN_SET not found"},
    {" mic_open_set", R"({"open":true})", "ERR Command  mic_open_set not found"},
    {"mic_open_set ", R"({"open":true})", "ERR Command mic_open_set  not found"},
    {"mic_open_se", R"({"open":true})", "ERR Command mic_open_se not found"},
    {"", "{}", "ERR Command  not found"},
    // Required keys.
    {"mic_open_set", "{}",
     "ERR invalid args `open` for command `mic_open_set`: command mic_open_set missing required "
     "key open"},
    {"mic_open_set", "[]",
     "ERR invalid args `open` for command `mic_open_set`: command mic_open_set missing required "
     "key open"},
    {"mic_open_set", R"({"open":null})",
     "ERR invalid args `open` for command `mic_open_set`: invalid type: null, expected a boolean"},
    {"capture_protect_set", R"({"on":"true"})",
     "ERR invalid args `on` for command `capture_protect_set`: invalid type: string \"true\", "
     "expected a boolean"},
    {"mic_open_set", R"({"open":true,"extra":1,"on":"x"})", R"({"open":true})"},
    // Optional index.
    {"secret_set", R"({"provider":"groq","key":"k"})",
     R"({"provider":"groq","key":"k","index":null})"},
    {"secret_set", R"({"provider":"groq","key":"k","index":null})",
     R"({"provider":"groq","key":"k","index":null})"},
    {"secret_set", R"({"provider":"groq","key":"k","index":4})",
     R"({"provider":"groq","key":"k","index":4})"},
    {"secret_set", R"({"provider":"groq","key":"k","index":1.5})",
     "ERR invalid args `index` for command `secret_set`: invalid type: floating point `1.5`, "
     "expected usize"},
    {"secret_set", R"({"provider":"groq","key":"k","index":-1})",
     "ERR invalid args `index` for command `secret_set`: invalid value: integer `-1`, expected "
     "usize"},
    {"secret_delete", R"({"provider":"groq","index":1e2})",
     "ERR invalid args `index` for command `secret_delete`: invalid type: floating point "
     "`100.0`, expected usize"},
    {"secret_exists", R"({"provider":"groq","index":"1"})",
     "ERR invalid args `index` for command `secret_exists`: invalid type: string \"1\", expected "
     "usize"},
    // Ids: the whole i64 range, negative included, nothing outside it.
    {"history_delete", R"({"id":-5})", R"({"id":-5})"},
    {"session_delete", R"({"id":-9223372036854775808})", R"({"id":-9223372036854775808})"},
    {"session_answers", R"({"id":9223372036854775807})", R"({"id":9223372036854775807})"},
    {"history_delete", R"({"id":9223372036854775808})",
     "ERR invalid args `id` for command `history_delete`: invalid value: integer "
     "`9223372036854775808`, expected i64"},
    {"history_delete", R"({"id":"5"})",
     "ERR invalid args `id` for command `history_delete`: invalid type: string \"5\", expected "
     "i64"},
    {"history_delete", R"({"id":5.0})",
     "ERR invalid args `id` for command `history_delete`: invalid type: floating point `5.0`, "
     "expected i64"},
    // Optional texts: missing and null are the same.
    {"session_start", R"({"modelPath":"/m.bin","sttMode":null})",
     R"({"modelPath":"/m.bin","sttMode":null})"},
    {"session_start", R"({"modelPath":"/m.bin"})", R"({"modelPath":"/m.bin","sttMode":null})"},
    {"session_start", R"({"modelPath":"/m.bin","sttMode":"cloud"})",
     R"({"modelPath":"/m.bin","sttMode":"cloud"})"},
    // Inputs in declared order: the first failure is the one answered.
    {"session_start", R"({"sttMode":5})",
     "ERR invalid args `modelPath` for command `session_start`: command session_start missing "
     "required key modelPath"},
    {"warm_model", R"({"baseUrl":"http://x","model":7,"answerMode":7})",
     "ERR invalid args `model` for command `warm_model`: invalid type: integer `7`, expected a "
     "string"},
    // Lone surrogates from the page read as U+FFFD instead of failing the call.
    {"github_fetch", R"({"user":"a\ud800b"})",
     "{\"user\":\"a\xEF\xBF\xBD"
     "b\"}"},
    // Optional region: null and missing mean the whole screen.
    {"solve_screen", R"({"region":null})", R"({"region":null,"image":null})"},
    {"solve_screen", "{}", R"({"region":null,"image":null})"},
    {"solve_screen", R"({"image":"iVBORw0KGgo="})", R"({"region":null,"image":"iVBORw0KGgo="})"},
    {"solve_screen_png", R"({"region":{"x":1,"y":2,"w":3,"h":4}})",
     R"({"region":{"x":1,"y":2,"w":3,"h":4}})"},
    // Map of text to text.
    {"hotkeys_set", R"({"hotkeys":{"panic-hide":"ctrl+h"}})",
     R"({"hotkeys":{"panic-hide":"ctrl+h"}})"},
    {"hotkeys_set", R"({"hotkeys":{"panic-hide":1}})",
     "ERR invalid args `hotkeys` for command `hotkeys_set`: invalid type: integer `1`, expected "
     "a string"},
    {"hotkeys_set", R"({"hotkeys":[]})",
     "ERR invalid args `hotkeys` for command `hotkeys_set`: invalid type: sequence, expected a "
     "map"},
    // List of pairs.
    {"verify_solution", R"({"code":"c","lang":"cpp","samples":[["1","2"]],"loose":false})",
     R"({"code":"c","lang":"cpp","samples":[["1","2"]],"loose":false})"},
    {"verify_solution", R"({"code":"c","lang":"cpp","samples":[["1"]],"loose":false})",
     "ERR invalid args `samples` for command `verify_solution`: invalid length 1, expected a "
     "tuple of size 2"},
    {"verify_solution", R"({"code":"c","lang":"cpp","samples":[[5]],"loose":false})",
     "ERR invalid args `samples` for command `verify_solution`: invalid type: integer `5`, "
     "expected a string"},
    {"verify_solution", R"({"code":"c","lang":"cpp","samples":[["1","2","3"]],"loose":false})",
     "ERR invalid args `samples` for command `verify_solution`: invalid length 3, expected fewer "
     "elements in array"},
    {"verify_solution", R"({"code":"c","lang":"cpp","samples":["12"],"loose":false})",
     "ERR invalid args `samples` for command `verify_solution`: invalid type: string \"12\", "
     "expected a tuple of size 2"},
    {"verify_solution", R"({"code":"c","lang":"cpp","samples":{},"loose":false})",
     "ERR invalid args `samples` for command `verify_solution`: invalid type: map, expected a "
     "sequence"},
    // The answer request: missing is the dispatcher's; null goes to the owner's reader.
    {"assist_generate", "{}",
     "ERR invalid args `args` for command `assist_generate`: command assist_generate missing "
     "required key args"},
    {"assist_generate", R"({"args":null})",
     "ERR invalid args `args` for command `assist_generate`: invalid type: null, expected struct "
     "AssistArgs"},
    {"assist_generate", R"({"args":{"question":"q"}})",
     R"({"args":{"question":"q"},"window":"main"})"},
    {"assist_reveal",
     R"({"question":"q","answer":"a","backend":"local","provider":"ollama","model":"m"})",
     R"({"question":"q","answer":"a","backend":"local","provider":"ollama","model":"m","window":"main"})"},
};

// One test instance runs for each row of kCases.
INSTANTIATE_TEST_SUITE_P(Table, DispatcherCases, ::testing::ValuesIn(kCases));

TEST_F(DispatcherTest, BytesPayloadFailsTheFirstNamedArgumentOnly) {
  // A bytes payload has no keys, so the first named argument fails with the bytes-payload message.
  CallReply r = call(dispatcher_, "session_start", "{}", /*raw_body=*/true);
  EXPECT_EQ(dump(r),
            "ERR invalid args `modelPath` for command `session_start`: command session_start "
            "expected a value for key modelPath but the IPC call used a bytes payload");
  // A command without named arguments has nothing to read from the body.
  EXPECT_EQ(dump(call(dispatcher_, "session_stop", "{}", true)), R"({})");
}

// The shell's side: until set-up hands over the program's handler, every call is answered that
// the state is not there yet; after it, what the handler declines is an unknown command.
TEST(InvokeRoute, NotReadyBeforeSetUpThenTheHandlersAnswers) {
  // No handler is set on the route in this test until route.set, so the dispatcher d only answers
  // after that call.
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  Dispatcher d(app, echo_table());
  auto route_call = [](const shell::InvokeRoute& route, std::string command, json::Json args) {
    std::vector<Result<json::Json>> answers;
    shell::InvokeCall c;
    c.command = std::move(command);
    c.args = std::move(args);
    c.window = "main";
    c.respond = [&answers](Result<json::Json> a) { answers.push_back(std::move(a)); };
    route(c);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Result<json::Json>(fail("<none>")) : std::move(answers[0]);
  };
  auto text = [](const Result<json::Json>& r) {
    return r ? json::dump_compact(*r) : "ERR " + r.error().display();
  };
  // A fresh route has no handler: every name, known or not, gets the state-not-managed text before
  // any argument is read.
  shell::InvokeRoute route;
  const std::string not_ready = "ERR " + shell::state_not_managed("mic_open_set");
  EXPECT_NE(not_ready.find("state not managed"), std::string::npos);
  EXPECT_NE(not_ready.find("`mic_open_set`"), std::string::npos);
  EXPECT_EQ(text(route_call(route, "mic_open_set", json::Json{{"open", true}})), not_ready);
  // Before the arguments are read, and for names the program does not have.
  EXPECT_EQ(text(route_call(route, "nope", json::Json::object())),
            "ERR " + shell::state_not_managed("nope"));

  // After set, the dispatcher's handler answers known names, and a name it declines becomes
  // "Command nope not found".
  route.set(d.handler());
  EXPECT_EQ(text(route_call(route, "mic_open_set", json::Json{{"open", false}})),
            R"({"open":false})");
  EXPECT_EQ(text(route_call(route, "nope", json::Json::object())), "ERR Command nope not found");
  // A shell with no program commands at all.
  route.set({});
  EXPECT_EQ(text(route_call(route, "mic_open_set", json::Json::object())),
            "ERR Command mic_open_set not found");
}

TEST(Dispatcher, ProductionBodiesAnswerAppInfo) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  // These are the production bodies; app_info ignores undeclared arguments, as the second call
  // shows.
  Dispatcher d(app, test::program_commands());
  EXPECT_EQ(dump(call(d, "app_info", "{}")), R"({"name":"Tolm","version":")" +
                                                 test::build_version() +
                                                 R"(","os":"linux","arch":"x86_64"})");
  EXPECT_EQ(dump(call(d, "app_info", R"({"unused":[1,2]})")),
            R"({"name":"Tolm","version":")" + test::build_version() +
                R"(","os":"linux","arch":"x86_64"})");
  // A name one letter short is not found; there is no prefix match.
  EXPECT_EQ(dump(call(d, "app_inf", "{}")), "ERR Command app_inf not found");
}

TEST(Dispatcher, SyncBodiesRunOnTheCallingThreadAndAsyncOnesElsewhere) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  // Each body records the thread it ran on: mic_open_get is Sync and runs on the test thread,
  // session_stop is Async and runs on another one.
  std::promise<std::thread::id> sync_thread, async_thread;
  Body mic_open_get_body = [&](Inputs&) -> Outcome {
    sync_thread.set_value(std::this_thread::get_id());
    return false;
  };
  Body session_stop_body = [&](Inputs&) -> Outcome {
    async_thread.set_value(std::this_thread::get_id());
    return nullptr;
  };
  Dispatcher d(app, test::with_bodies({{"mic_open_get", mic_open_get_body},
                                       {"session_stop", session_stop_body}}));
  EXPECT_EQ(dump(call(d, "mic_open_get", "{}")), "false");
  EXPECT_EQ(dump(call(d, "session_stop", "{}")), "null");
  EXPECT_EQ(sync_thread.get_future().get(), std::this_thread::get_id());
  EXPECT_NE(async_thread.get_future().get(), std::this_thread::get_id());
}

TEST(Dispatcher, AsyncCallReturnsBeforeItsBodyRunsAndAnswersOnce) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  std::latch release(1);
  std::atomic<int> ran{0};
  // The latch holds the body back, so the test can see that handle returned and no answer came
  // before the body finished.
  Body history_delete_body = [&](Inputs& in) -> Outcome {
    release.wait();
    ran.fetch_add(1);
    return in.id("id");
  };
  Dispatcher d(app, test::with_bodies({{"history_delete", history_delete_body}}));

  std::promise<Result<json::Json>> answered;
  std::atomic<int> answers{0};
  shell::InvokeCall c;
  c.command = "history_delete";
  c.args = json::Json{{"id", 7}};
  // Only the first answer fulfils the promise; any later one is only counted, so a second answer
  // shows in answers instead of throwing from set_value.
  c.respond = [&](Result<json::Json> a) {
    if (answers.fetch_add(1) == 0) answered.set_value(std::move(a));
  };
  auto fut = answered.get_future();
  // handle accepts the call and returns while the body still waits on the latch.
  ASSERT_TRUE(d.handle(c));
  // No answer within 20 ms shows the call did not wait for the body.
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(ran.load(), 0);
  release.count_down();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), json::Json(7));
  EXPECT_EQ(ran.load(), 1);
  // A short pause gives a second answer time to arrive before the count is checked.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answers.load(), 1);
}

TEST(Dispatcher, InputErrorsRunNoBody) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  std::atomic<int> ran{0};
  Body count = [&](Inputs&) -> Outcome {
    ran.fetch_add(1);
    return nullptr;
  };
  Dispatcher d(app,
               test::with_bodies(
                   {{"mic_open_set", count}, {"session_start", count}, {"secret_set", count}}));
  // The value 1 is not a boolean, session_start lacks modelPath, and an index of -3 is not a
  // usize; each is refused before its body runs, so ran stays 0.
  EXPECT_FALSE(call(d, "mic_open_set", R"({"open":1})").answer);
  EXPECT_FALSE(call(d, "session_start", "{}").answer);  // async: answered after its task started
  EXPECT_FALSE(call(d, "secret_set", R"({"provider":"p","key":"k","index":-3})").answer);
  EXPECT_EQ(ran.load(), 0);
}

TEST(Dispatcher, BodyErrorsAndEscapingExceptionsAreOneAnswer) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  // A body's own error is the answer text as it stands, with no argument prefix.
  Body clipboard_text_body = [](Inputs&) -> Outcome { return fail("clipboard is empty"); };
  // This body throws out of at on a number; the escaping exception comes back as one error answer.
  Body region_select_body = [](Inputs&) -> Outcome { return json::Json(1).at("x"); };
  Dispatcher d(app, test::with_bodies({{"clipboard_text", clipboard_text_body},
                                       {"region_select", region_select_body}}));
  CallReply sync = call(d, "clipboard_text", "{}");
  EXPECT_EQ(dump(sync), "ERR clipboard is empty");
  EXPECT_EQ(sync.answers, 1);
  CallReply async = call(d, "region_select", "{}");
  EXPECT_FALSE(async.answer);
  EXPECT_EQ(async.answers, 1);
}

TEST(Dispatcher, ManyConcurrentAsyncCallsEachGetTheirOwnAnswer) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  Dispatcher d(app, echo_table());
  std::vector<std::future<CallReply>> replies;
  // Sixteen callers run at once, each with its own id, so an answer routed to the wrong call would
  // show up as a mismatched id.
  for (int i = 0; i < 16; ++i)
    replies.push_back(std::async(std::launch::async, [&d, i] {
      return call(d, "session_answers", fmt::format(R"({{"id":{}}})", i));
    }));
  for (int i = 0; i < 16; ++i) {
    CallReply r = replies[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(dump(r), fmt::format(R"({{"id":{}}})", i));
    EXPECT_EQ(r.answers, 1);
  }
}

TEST(Dispatcher, StopTasksStopsRunningBodiesAndLaterCallsStartStopped) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  std::latch started(1);
  std::atomic<bool> saw_stop{false};
  // A body that waits for its stop the way long commands do.
  Body session_start_body = [&](Inputs& in) -> Outcome {
    started.count_down();
    saw_stop = !rt::sleep_for(std::chrono::hours(1), in.stop());
    return nullptr;
  };
  // This answers whether its stop was already requested when the body ran.
  Body session_stop_body = [](Inputs& in) -> Outcome { return in.stop().stop_requested(); };
  Dispatcher d(app, test::with_bodies({{"session_start", session_start_body},
                                       {"session_stop", session_stop_body}}));

  std::promise<Result<json::Json>> answered;
  shell::InvokeCall c;
  c.command = "session_start";
  c.args = json::Json{{"modelPath", "m"}};
  c.respond = [&](Result<json::Json> a) { answered.set_value(std::move(a)); };
  ASSERT_TRUE(d.handle(c));
  // Waiting until the body runs makes stop_tasks meet a live task, not one still queued.
  started.wait();
  // A copy, as the shell holds it, stops the same tasks.
  Dispatcher copy = d;
  // true means the running tasks ended within the 10 s limit; the copy stops the same task set as
  // d.
  EXPECT_TRUE(copy.stop_tasks(10s));
  EXPECT_TRUE(saw_stop);
  auto fut = answered.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  // A stopped body still sends its answer, here null.
  EXPECT_EQ(fut.get(), json::Json(nullptr));
  // After stop_tasks, a new call's body starts with its stop already requested, so it answers
  // true.
  EXPECT_EQ(dump(call(d, "session_stop", "{}")), "true");
}

}  // namespace
}  // namespace tolm::app

#include "app/dispatcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "app/commands/commands.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/fake_shell.h"

namespace tolm::app {
namespace {

using namespace std::chrono_literals;

using test::CallReply;
using test::FakeShell;

// The page's side of a call, from the main window.
CallReply call(const Dispatcher& d, std::string_view command, std::string_view args_text,
               bool raw_body = false) {
  return test::invoke(d, command, args_text, "main", raw_body);
}

// A body that answers what it was given, so tests see exactly what the dispatcher read.
Outcome echo(Inputs& in) {
  json::Json out = json::Json::object();
  const auto& spec = in.spec();
  for (std::size_t i = 0; i < spec.arg_count(); ++i) {
    std::string key(spec.args[i].key);
    switch (spec.args[i].kind) {
      case ArgKind::Text:
        out[key] = in.text(key);
        break;
      case ArgKind::OptText: {
        auto v = in.opt_text(key);
        out[key] = v ? json::Json(*v) : json::Json(nullptr);
        break;
      }
      case ArgKind::Bool:
        out[key] = in.flag(key);
        break;
      case ArgKind::OptIndex: {
        auto v = in.opt_index(key);
        out[key] = v ? json::Json(*v) : json::Json(nullptr);
        break;
      }
      case ArgKind::Id:
        out[key] = in.id(key);
        break;
      case ArgKind::StringMap: {
        json::Json m = json::Json::object();
        for (const auto& [k, v] : in.string_map(key)) m[k] = v;
        out[key] = m;
        break;
      }
      case ArgKind::PairList: {
        json::Json l = json::Json::array();
        for (const auto& [a, b] : in.pairs(key)) l.push_back({a, b});
        out[key] = l;
        break;
      }
      case ArgKind::OptRegion:
      case ArgKind::OptMode: {
        auto r = in.read_opt_record<json::Json>(
            key, [](const json::Json& v) -> json::Read<json::Json> { return v; });
        out[key] = (r && *r) ? **r : json::Json(nullptr);
        break;
      }
      case ArgKind::AnswerRequest: {
        auto r = in.read_record<json::Json>(key, [](const json::Json& v) -> json::Read<json::Json> {
          if (!v.is_object()) return fail(json::invalid_type(v, "struct AssistArgs"));
          return v;
        });
        if (!r) return std::unexpected(r.error());
        out[key] = *r;
        break;
      }
    }
  }
  if (spec.takes_state) out["state"] = in.state().cancel.current();
  if (spec.takes_window) out["window"] = in.window();
  return out;
}

Bodies echo_bodies() {
  Bodies b;
  for (const auto& spec : command_table()) b.add(spec.name, echo);
  return b;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.bind(shell_);
    app_.manage(std::make_shared<AppState>());
  }
  FakeShell shell_;
  app::Application app_;
  Dispatcher dispatcher_{app_, echo_bodies()};
};

std::string dump(const CallReply& r) {
  return r.answer ? json::dump_compact(*r.answer) : "ERR " + r.answer.error();
}

TEST(CommandTable, FiftySevenDistinctNamesWithTheirModes) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 57u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& spec : table) {
    names.insert(spec.name);
    if (spec.mode == Mode::Sync) ++sync;
    EXPECT_EQ(find_command(spec.name), static_cast<std::size_t>(&spec - table.data()));
  }
  EXPECT_EQ(names.size(), 57u);
  EXPECT_EQ(sync, 28);
}

struct Case {
  const char* command;
  const char* args;
  const char* expected;  // compact JSON of the answer, or "ERR " + the error text
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.command << " " << c.args;
}

class DispatcherCases : public DispatcherTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DispatcherCases, AnswersExactly) {
  const Case& c = GetParam();
  CallReply r = call(dispatcher_, c.command, c.args);
  EXPECT_EQ(dump(r), c.expected);
  if (find_command(c.command)) {
    EXPECT_EQ(r.answers, 1);
  }
}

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
    {"mic_open_set", R"({"open":true,"extra":1,"on":"x"})", R"({"open":true,"state":0})"},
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
    {"history_delete", R"({"id":-5})", R"({"id":-5,"state":0})"},
    {"session_delete", R"({"id":-9223372036854775808})",
     R"({"id":-9223372036854775808,"state":0})"},
    {"session_answers", R"({"id":9223372036854775807})", R"({"id":9223372036854775807,"state":0})"},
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
     R"({"modelPath":"/m.bin","sttMode":null,"state":0})"},
    {"session_start", R"({"modelPath":"/m.bin"})",
     R"({"modelPath":"/m.bin","sttMode":null,"state":0})"},
    {"session_start", R"({"modelPath":"/m.bin","sttMode":"cloud"})",
     R"({"modelPath":"/m.bin","sttMode":"cloud","state":0})"},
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
     R"({"hotkeys":{"panic-hide":"ctrl+h"},"state":0})"},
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
     R"({"args":{"question":"q"},"state":0,"window":"main"})"},
    {"assist_reveal",
     R"({"question":"q","answer":"a","backend":"local","provider":"ollama","model":"m"})",
     R"({"question":"q","answer":"a","backend":"local","provider":"ollama","model":"m","window":"main"})"},
};

INSTANTIATE_TEST_SUITE_P(Table, DispatcherCases, ::testing::ValuesIn(kCases));

TEST_F(DispatcherTest, BytesPayloadFailsTheFirstNamedArgumentOnly) {
  CallReply r = call(dispatcher_, "session_start", "{}", /*raw_body=*/true);
  EXPECT_EQ(dump(r),
            "ERR invalid args `modelPath` for command `session_start`: command session_start "
            "expected a value for key modelPath but the IPC call used a bytes payload");
  // A command without named arguments has nothing to read from the body.
  EXPECT_EQ(dump(call(dispatcher_, "session_stop", "{}", true)), R"({"state":0})");
}

TEST(Dispatcher, StateNotManagedBeforeRegistrationAndBeforeArguments) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  Dispatcher d(app, echo_bodies());
  const std::string expected = "ERR " + state_not_managed("mic_open_set");
  EXPECT_NE(expected.find("`state`"), std::string::npos);
  EXPECT_NE(expected.find("mic_open_set"), std::string::npos);
  EXPECT_EQ(dump(call(d, "mic_open_set", "{}")), expected);
  EXPECT_EQ(dump(call(d, "session_start", "{}")), "ERR " + state_not_managed("session_start"));
  // Commands without the state run anyway.
  EXPECT_EQ(dump(call(d, "github_fetch", R"({"user":"x"})")), R"({"user":"x"})");
  app.manage(std::make_shared<AppState>());
  EXPECT_EQ(dump(call(d, "mic_open_set", R"({"open":false})")), R"({"open":false,"state":0})");
}

TEST(Dispatcher, ProductionBodiesAnswerAppInfoAndDeclineTheRest) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  Dispatcher d(app, commands::all_bodies());
  EXPECT_EQ(dump(call(d, "app_info", "{}")),
            R"({"name":"Tolm","version":"0.4.1","os":"linux","arch":"x86_64"})");
  EXPECT_EQ(dump(call(d, "app_info", R"({"unused":[1,2]})")),
            R"({"name":"Tolm","version":"0.4.1","os":"linux","arch":"x86_64"})");
  // Known names whose bodies have not landed are never a fake success.
  const Bodies bodies = commands::all_bodies();
  for (std::size_t i = 0; i < command_table().size(); ++i) {
    if (bodies.find(i) || bodies.find_deferred(i)) continue;
    const std::string name(command_table()[i].name);
    EXPECT_EQ(dump(call(d, name, "{}")), "ERR Command " + name + " not found");
  }
}

TEST(Dispatcher, SyncBodiesRunOnTheCallingThreadAndAsyncOnesElsewhere) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  app.manage(std::make_shared<AppState>());
  std::promise<std::thread::id> sync_thread, async_thread;
  Bodies b;
  b.add("mic_open_get", [&](Inputs&) -> Outcome {
    sync_thread.set_value(std::this_thread::get_id());
    return false;
  });
  b.add("session_stop", [&](Inputs&) -> Outcome {
    async_thread.set_value(std::this_thread::get_id());
    return nullptr;
  });
  Dispatcher d(app, std::move(b));
  EXPECT_EQ(dump(call(d, "mic_open_get", "{}")), "false");
  EXPECT_EQ(dump(call(d, "session_stop", "{}")), "null");
  EXPECT_EQ(sync_thread.get_future().get(), std::this_thread::get_id());
  EXPECT_NE(async_thread.get_future().get(), std::this_thread::get_id());
}

TEST(Dispatcher, AsyncCallReturnsBeforeItsBodyRunsAndAnswersOnce) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  app.manage(std::make_shared<AppState>());
  std::latch release(1);
  std::atomic<int> ran{0};
  Bodies b;
  b.add("history_delete", [&](Inputs& in) -> Outcome {
    release.wait();
    ran.fetch_add(1);
    return in.id("id");
  });
  Dispatcher d(app, std::move(b));

  std::promise<Result<json::Json>> answered;
  std::atomic<int> answers{0};
  shell::InvokeCall c;
  c.command = "history_delete";
  c.args = json::Json{{"id", 7}};
  c.respond = [&](Result<json::Json> a) {
    if (answers.fetch_add(1) == 0) answered.set_value(std::move(a));
  };
  auto fut = answered.get_future();
  ASSERT_TRUE(d.handle(c));
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(ran.load(), 0);
  release.count_down();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), json::Json(7));
  EXPECT_EQ(ran.load(), 1);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answers.load(), 1);
}

TEST(Dispatcher, InputErrorsRunNoBody) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  app.manage(std::make_shared<AppState>());
  std::atomic<int> ran{0};
  Bodies b;
  for (auto name : {"mic_open_set", "session_start", "secret_set"})
    b.add(name, [&](Inputs&) -> Outcome {
      ran.fetch_add(1);
      return nullptr;
    });
  Dispatcher d(app, std::move(b));
  EXPECT_FALSE(call(d, "mic_open_set", R"({"open":1})").answer);
  EXPECT_FALSE(call(d, "session_start", "{}").answer);  // async: answered after its task started
  EXPECT_FALSE(call(d, "secret_set", R"({"provider":"p","key":"k","index":-3})").answer);
  EXPECT_EQ(ran.load(), 0);
}

TEST(Dispatcher, BodyErrorsAndEscapingExceptionsAreOneAnswer) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  Bodies b;
  b.add("clipboard_text", [](Inputs&) -> Outcome { return fail("clipboard is empty"); });
  b.add("region_select", [](Inputs&) -> Outcome { return json::Json(1).at("x"); });
  Dispatcher d(app, std::move(b));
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
  app.manage(std::make_shared<AppState>());
  Dispatcher d(app, echo_bodies());
  std::vector<std::future<CallReply>> replies;
  for (int i = 0; i < 16; ++i)
    replies.push_back(std::async(std::launch::async, [&d, i] {
      return call(d, "session_answers", fmt::format(R"({{"id":{}}})", i));
    }));
  for (int i = 0; i < 16; ++i) {
    CallReply r = replies[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(dump(r), fmt::format(R"({{"id":{},"state":0}})", i));
    EXPECT_EQ(r.answers, 1);
  }
}

TEST(Dispatcher, StopTasksStopsRunningBodiesAndLaterCallsStartStopped) {
  FakeShell shell;
  app::Application app;
  app.bind(shell);
  app.manage(std::make_shared<AppState>());
  std::latch started(1);
  std::atomic<bool> saw_stop{false};
  Bodies b;
  // A body that waits for its stop the way long commands do.
  b.add("session_start", [&](Inputs& in) -> Outcome {
    started.count_down();
    saw_stop = !rt::sleep_for(std::chrono::hours(1), in.stop());
    return nullptr;
  });
  b.add("session_stop", [](Inputs& in) -> Outcome { return in.stop().stop_requested(); });
  Dispatcher d(app, std::move(b));

  std::promise<Result<json::Json>> answered;
  shell::InvokeCall c;
  c.command = "session_start";
  c.args = json::Json{{"modelPath", "m"}};
  c.respond = [&](Result<json::Json> a) { answered.set_value(std::move(a)); };
  ASSERT_TRUE(d.handle(c));
  started.wait();
  // A copy, as the shell holds it, stops the same tasks.
  Dispatcher copy = d;
  EXPECT_TRUE(copy.stop_tasks(10s));
  EXPECT_TRUE(saw_stop);
  auto fut = answered.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), json::Json(nullptr));
  EXPECT_EQ(dump(call(d, "session_stop", "{}")), "true");
}

}  // namespace
}  // namespace tolm::app

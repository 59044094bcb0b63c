// The test host over the real program: its set-up and dispatcher, driven through the control
// channel as the pages would drive them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/desktop.h"
#include "tests/support/release_mark.h"

namespace tolm::test::desktop {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(ProgramHostTest, PagesCallCommandsRunScriptAndHearEvents) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  TestHost host(TOLM_TEST_HOST, "program");
  Control& control = host.control;
  ASSERT_TRUE(host.ready());

  // Commands answer as they answer the page, key order included.
  EXPECT_EQ(json::dump_compact(control.call("main", "app_info")),
            R"({"ok":{"name":"Tolm","version":")" + test::build_version() +
                R"(","os":"linux","arch":"x86_64"}})");
  EXPECT_EQ(control.call("main", "no_such_command"),
            (json::Json{{"err", "Command no_such_command not found"}}));

  EXPECT_EQ(control.js("main", "return window.__TOLM__.label + ' ' + location.origin;")["ok"],
            "main tolm://localhost");

  // An event for main reaches main's page with its target.
  const json::Json payload = {{"n", 1}, {"text", "</script>'\""}};
  ASSERT_EQ(
      control
          .request(
              {{"op", "emit"}, {"event", "test-ping"}, {"payload", payload}, {"target", "main"}})
          .value("ok", json::Json(1)),
      nullptr);
  auto got = control.request(
      {{"op", "wait_event"}, {"label", "main"}, {"event", "test-ping"}, {"limit_ms", 30000}}, 40s);
  EXPECT_EQ(got.value("ok", json::Json()),
            (json::Json{{"event", "test-ping"}, {"payload", payload}, {"target", "main"}}))
      << got;
  got = control.request(
      {{"op", "wait_event"}, {"label", "main"}, {"event", "never-sent"}, {"limit_ms", 200}});
  EXPECT_EQ(got.value("err", ""), "Error: no event never-sent") << got;

  // A field of the wrong type is refused and the host serves on.
  got = control.request({{"op", "emit"}, {"event", "test-ping"}, {"target", nullptr}});
  EXPECT_TRUE(got.value("err", "").starts_with("bad request: ")) << got;

  auto windows = control.request({{"op", "windows"}}).value("ok", json::Json::array());
  ASSERT_EQ(windows.size(), 2u) << windows;
  EXPECT_EQ(windows[0]["label"], "main");
  EXPECT_TRUE(windows[0]["xid"].is_number_unsigned());
  EXPECT_EQ(windows[0]["visible"], true);
  EXPECT_EQ(windows[1]["label"], "overlay");
  EXPECT_EQ(windows[1]["visible"], false);

  EXPECT_EQ(control.request({{"op", "quit"}, {"code", 3}}).value("ok", json::Json(1)), nullptr);
  EXPECT_EQ(host.process.wait_exit(30s), 3);
}

}  // namespace
}  // namespace tolm::test::desktop

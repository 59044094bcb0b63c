#pragma once

// The real program under the test host for the hotkey cases, and the helpers they share: keys
// typed through xdotool, another client's grabs, the recorder in Settings → Hotkeys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/desktop.h"

namespace tolm::test::desktop {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The real program's set-up under the test host, its main page ready; with `log`, what it
// writes to standard error goes there.
struct Program : TestHost {
  explicit Program(const std::string& log = "", std::vector<std::string> extra_env = {})
      : TestHost(TOLM_TEST_HOST, "hotkeys", std::move(extra_env), log) {}

  json::Json call(const std::string& cmd, const json::Json& args = json::Json::object()) {
    return control.call("main", cmd, args);
  }
  // How many actions the program binds: one combination each.
  std::size_t actions() { return call("hotkeys_get").value("ok", json::Json::object()).size(); }
  // The payload of the `count`th `event` the main page received; null when none came.
  json::Json wait_event(const std::string& event, int count = 1,
                        std::chrono::milliseconds limit = 30s) {
    auto got = control.request({{"op", "wait_event"},
                                {"label", "main"},
                                {"event", event},
                                {"count", count},
                                {"limit_ms", limit.count()}},
                               limit + 10s);
    return got.value("ok", json::Json::object()).value("payload", json::Json());
  }
  std::vector<std::string> hotkeys_heard() {
    std::vector<std::string> out;
    auto got = control.request({{"op", "events"}, {"label", "main"}, {"event", "hotkey"}});
    for (const auto& e : got.value("ok", json::Json::array()))
      out.push_back(e.value("payload", ""));
    return out;
  }
  bool overlay_visible() {
    for (const auto& w : control.request({{"op", "windows"}}).value("ok", json::Json::array()))
      if (w.value("label", "") == "overlay") return w.value("visible", false);
    return false;
  }
};

inline std::string main_window_id(Program& program) {
  for (const auto& w :
       program.control.request({{"op", "windows"}}).value("ok", json::Json::array()))
    if (w.value("label", "") == "main") return std::to_string(w["xid"].get<unsigned long>());
  return "";
}

// Another client's grabs, held while the object lives.
struct Grabber {
  explicit Grabber(std::vector<std::string> combos)
      : status(env("XDG_RUNTIME_DIR") + "/grabber-" + std::to_string(++counter)) {
    std::vector<std::string> argv{TOLM_KEY_GRABBER, status};
    argv.insert(argv.end(), combos.begin(), combos.end());
    child = std::make_unique<Child>(argv);
  }
  // "grabbed" or "refused"; empty when it said nothing in time.
  std::string outcome() {
    std::string text;
    eventually([&] {
      std::ifstream in(status);
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
      return !text.empty();
    });
    return text;
  }

  static inline int counter = 0;
  std::string status;
  std::unique_ptr<Child> child;
};

inline void xdotool(const std::string& args) {
  capture("xdotool " + args);
}

inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Opens Settings → Hotkeys and clicks Record on `action`'s row; true once it waits for keys.
inline bool start_recording(Program& program, const std::string& action) {
  auto r =
      program.control.js("main",
                         "document.querySelector(\"[data-tab='settings']\").click();\n"
                         "for (let i = 0; i < 100 && !document.querySelector(\"[data-record='" +
                             action +
                             "']\"); i++)\n"
                             "  await new Promise((done) => setTimeout(done, 50));\n"
                             "document.querySelector(\"[data-block='hotkeys']\").open = true;\n"
                             "document.querySelector(\"[data-record='" +
                             action +
                             "']\").click();\n"
                             "return true;");
  if (r.value("ok", json::Json()) != true) return false;
  return page_holds(program.control, "main",
                    "return document.querySelector(\"[data-record='" + action +
                        "']\").textContent === 'Press keys…';",
                    30s);
}

}  // namespace tolm::test::desktop

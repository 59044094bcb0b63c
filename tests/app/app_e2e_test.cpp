// The program's dispatcher and set-up behind the real shell and bridge, under
// scripts/with-desktop (the desktop helpers re-run this binary there).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "tests/e2e/desktop.h"
#include "tests/support/release_mark.h"
#include "tests/support/temp_dir.h"

namespace tolm::test::desktop {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs the probe host with these calls; one reply line per call. Bounded at 180 s: the start of
// the program and its web process takes about 10 s on an idle machine and 45 s with every core
// busy; the probe itself gives the pages 120 s from set-up on.
std::vector<std::string> probe(const json::Json& calls) {
  const fs::path file = fs::path(env("XDG_RUNTIME_DIR")) / "probe-calls.json";
  write_file(file, json::dump_compact(calls));
  std::string cmd = std::string("timeout 180 ") + TOLM_PROBE_HOST + " " + file.string();
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProgramBridge, CommandsAnswerThroughTheRealBridge) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  const fs::path data = env("XDG_DATA_HOME");
  // Data of the former identifier, to be taken over although the shell makes its folder early.
  write_file(data / "dev.tavik.app" / "context" / "jd.txt", "Kotlin, gRPC");

  auto call = [](const char* label, const char* cmd, json::Json args) {
    return json::Json{{"label", label}, {"cmd", cmd}, {"args", std::move(args)}};
  };
  const json::Json calls = json::Json::array({
      call("main", "app_info", json::Json::object()),
      call("overlay", "app_info", {{"ignored", true}}),
      call("main", "APP_INFO", json::Json::object()),
      // Async, with the state registered by set-up and the store it opened.
      call("main", "history_get", json::Json::object()),
      call("main", "history_delete", {{"id", "5"}}),
      call("main", "session_answers", {{"id", 1.5}}),
  });
  const std::string info = R"({"name":"Tolm","version":")" + test::build_version() +
                           R"(","os":"linux","arch":"x86_64"})";
  const std::vector<std::string> want = {
      R"({"ok":)" + info + "}",
      R"({"ok":)" + info + "}",
      R"({"err":"Command APP_INFO not found"})",
      R"({"ok":[]})",
      R"({"err":"invalid args `id` for command `history_delete`: invalid type: string \"5\", expected i64"})",
      R"({"err":"invalid args `id` for command `session_answers`: invalid type: floating point `1.5`, expected i64"})",
  };
  // Compared as text: the keys keep the order the dispatcher wrote.
  EXPECT_EQ(probe(calls), want);

  EXPECT_FALSE(fs::exists(data / "dev.tavik.app"));
  EXPECT_EQ(paths::read_file(data / "software.tolm.app" / "context" / "jd.txt"), "Kotlin, gRPC");
  EXPECT_TRUE(fs::is_regular_file(data / "software.tolm.app" / "tavik.db"));
}

}  // namespace
}  // namespace tolm::test::desktop

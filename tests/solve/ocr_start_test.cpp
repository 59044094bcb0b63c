#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "solve/ocr_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

// OCR's OpenMP threads that spin while they wait took a page from seconds to minutes on a busy
// machine. The runtime reads its wait policy only when it loads, so it must load with the OCR
// engine, after the program has set the policy, and never with the program.
namespace tolm::test {
namespace {

using namespace std::chrono_literals;

CommandResult run(const std::vector<std::string>& argv,
                  std::map<std::string, std::optional<std::string>> env) {
  TempDir dir;
  // A home of its own: the program moves and makes its data folders at start.
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
    env.try_emplace(name, dir.path().string());
  env["OMP_DISPLAY_ENV"] = "VERBOSE";  // the runtime prints its settings once it has read them
  return run_command(argv, dir.path() / "out", {.env = env}, 120s);
}

TEST(OcrStart, TheEngineThreadsWaitPassivelyUnlessTheUserChose) {
  struct Case {
    std::optional<std::string> policy;  // the user's setting
    std::string want;
  } cases[] = {
      {std::nullopt, "OMP_WAIT_POLICY = 'PASSIVE'"},
      {"ACTIVE", "OMP_WAIT_POLICY = 'ACTIVE'"},
  };
  for (const auto& c : cases) {
    auto r = run({TOLM_OCR_PROBE}, {{"OMP_WAIT_POLICY", c.policy}});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Hello"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << r.output;
    if (!c.policy) {
      EXPECT_NE(r.output.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << r.output;
    }
  }
}

TEST(OcrStart, TheProgramStartsWithoutTheOpenMpRuntime) {
  // Without a display the program ends in its toolkit's start, after everything it loads at start
  // has been loaded.
  auto r = run({TOLM_BINARY}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("OPENMP DISPLAY ENVIRONMENT"), std::string::npos) << r.output;
}

// The package recommends the engine rather than depending on it: without it, reading screen text
// fails with one line that names what to install.
TEST(OcrStart, AMissingEngineIsNamedInOneLine) {
  EXPECT_EQ(solve::ocr_engine_unusable("libtesseract.so.5"), std::nullopt);
  EXPECT_EQ(solve::ocr_engine_unusable("libtesseract-not-installed.so.5"),
            "ocr: reading screen text needs the Tesseract OCR engine, which is not installed "
            "(Debian packages libtesseract5 and tesseract-ocr-eng)");
}

}  // namespace
}  // namespace tolm::test

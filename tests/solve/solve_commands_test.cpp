#include <gtest/gtest.h>

#include "tests/support/dispatcher_harness.h"
#include "tests/support/temp_dir.h"

namespace tolm::app {
namespace {

TEST(SolveCommands, VerifySolutionAnswersTheReport) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  test::Harness h;
  auto r = h.call("verify_solution", R"j({"code":"print(int(input())*2)","lang":"python",)j"
                                     R"j("samples":[["2\n","4\n"],["3","7"]],"loose":false})j");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, R"j({"passed":1,"total":2,"note":"sample 2 wrong output","fail_input":"3",)j"
                R"j("fail_expected":"7","fail_got":"6\n"})j");

  auto loose = h.call(
      "verify_solution",
      R"j({"code":"print('Yes 2')","lang":"python","samples":[["","YES 3"]],"loose":true})j");
  ASSERT_TRUE(loose.has_value()) << loose.error();
  EXPECT_EQ(
      *loose,
      R"j({"passed":1,"total":1,"note":"","fail_input":"","fail_expected":"","fail_got":""})j");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(SolveCommands, MalformedArgumentsAreRefusedBeforeAnyWork) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  test::Harness h;
  const char* bad[] = {
      R"j({"code":"print(1)","lang":"python","samples":[["1"]],"loose":false})j",
      R"j({"code":"print(1)","lang":"python","samples":[["1",2]],"loose":false})j",
      R"j({"code":"print(1)","lang":"python","samples":[]})j",
  };
  for (const char* args : bad) {
    auto r = h.call("verify_solution", args);
    ASSERT_FALSE(r.has_value()) << args;
    EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tolm::app

/*
 * Checks that app_info() dumps to compact JSON with exactly name, build version, os and arch, and
 * in that key order.
 */
#include "app/app_info.h"

#include <gtest/gtest.h>

#include "tests/support/release_mark.h"

namespace tolm::app {
namespace {

TEST(AppInfo, FourTextsInOrder) {
  EXPECT_EQ(json::dump_compact(app_info()), R"({"name":"Tolm","version":")" +
                                                test::build_version() +
                                                R"(","os":"linux","arch":"x86_64"})");
}

}  // namespace
}  // namespace tolm::app

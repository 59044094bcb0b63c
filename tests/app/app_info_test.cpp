#include "app/app_info.h"

#include <gtest/gtest.h>

namespace tolm::app {
namespace {

TEST(AppInfo, FourTextsInOrder) {
  EXPECT_EQ(json::dump_compact(app_info()), R"({"name":"Tolm","version":")" TOLM_BUILD_VERSION
                                            R"(","os":"linux","arch":"x86_64"})");
}

}  // namespace
}  // namespace tolm::app

// The application's window calls over the real shell and window manager (scripts/with-desktop):
// what the fake cannot show, seen on the X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/desktop.h"

namespace tolm::test::desktop {
namespace {

TEST(WindowsOnX, OperationsReachTheXServer) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  // The host ends itself; the limit only bounds a hang.
  std::istringstream out(capture(TOLM_WINDOWS_PROBE, 120s));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);)
    if (!line.empty()) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"monitor ok", "create ok", "create-again ok",
                                             "keep-above-and-skip-taskbar ok", "hide ok", "show ok",
                                             "labels ok"}));
}

}  // namespace
}  // namespace tolm::test::desktop

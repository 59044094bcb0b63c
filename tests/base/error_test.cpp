#include "base/error.h"

#include <gtest/gtest.h>

namespace tolm {
namespace {

TEST(AppError, DisplayTextPerKind) {
  struct Case {
    AppError error;
    std::string text;
  };
  const Case cases[] = {
      {AppError::provider("HTTP 500"), "provider error: HTTP 500"},
      {AppError::stt("no model"), "stt error: no model"},
      {AppError::context("bad file"), "context error: bad file"},
      {AppError::invalid_input("kind"), "invalid input: kind"},
      {AppError::not_found(""), "not found: "},
      {AppError::message("  as is  "), "  as is  "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(AppError, KeepsHttpStatusBesideTheText) {
  auto e = AppError::provider("HTTP 429 Too Many Requests: B").with_http_status(429);
  EXPECT_EQ(e.http_status(), 429);
  EXPECT_EQ(e.display(), "provider error: HTTP 429 Too Many Requests: B");
  EXPECT_EQ(AppError::provider("x").http_status(), std::nullopt);
}

}  // namespace
}  // namespace tolm

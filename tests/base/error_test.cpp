/*
 * Checks the text AppError shows for each kind and that an HTTP status is kept beside that text
 * without changing it. Also checks how TRY unwraps Result values. The Try test runs a chain of
 * three fallible steps for every mix of failures and compares the whole Result, so an error from
 * an earlier step must win over any later one.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
  // Each kind puts its own label before the text, but message adds none, so its blanks survive; an
  // empty not_found text still keeps its label and the space.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(AppError, KeepsHttpStatusBesideTheText) {
  auto e = AppError::provider("HTTP 429 Too Many Requests: B").with_http_status(429);
  EXPECT_EQ(e.http_status(), 429);
  EXPECT_EQ(e.display(), "provider error: HTTP 429 Too Many Requests: B");
  // A provider error built without with_http_status has no status at all.
  EXPECT_EQ(AppError::provider("x").http_status(), std::nullopt);
}

Result<std::unique_ptr<int>> owned(bool ok) {
  // The test below expects this to equal AppError::message with the same text, so fail's error
  // displays as the bare text.
  if (!ok) return fail("none owned");
  return std::make_unique<int>(7);
}

Result<> step(bool ok) {
  if (!ok) return std::unexpected(AppError::context("step refused"));
  return {};
}

// Runs `owned`, then `step`, then reads a named result, stopping at the first error.
Result<int> chain(bool own, bool go, const Result<std::string>& named) {
  // The unique_ptr is move-only, so TRY has to move the value out of the temporary Result.
  auto p = TRY(owned(own));
  TRY(step(go));
  // named is a const lvalue, so TRY must copy the string here; the test then checks that it is
  // unchanged.
  std::string copy = TRY(named);
  return *p + static_cast<int>(copy.size());
}

TEST(Try, YieldsTheValueOrReturnsTheFirstError) {
  const Result<std::string> named = std::string("abc");
  struct Case {
    bool own, go;
    Result<int> want;
  };
  // With both flags true, 7 plus the size of "abc" (3) gives 10; with own false, the first error
  // stands even when step would also refuse.
  const Case cases[] = {
      {true, true, 10},
      {false, true, std::unexpected(AppError::message("none owned"))},
      {true, false, std::unexpected(AppError::context("step refused"))},
      {false, false, std::unexpected(AppError::message("none owned"))},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.own, c.go, named), c.want) << c.own << c.go;
  // A named result is read, not moved from.
  EXPECT_EQ(named, std::string("abc"));
  const Result<std::string> missing = fail("gone");
  EXPECT_EQ(chain(true, true, missing).error().display(), "gone");
}

}  // namespace
}  // namespace tolm

/*
 * Checks how program output is compared with the expected output, strictly and loosely, which
 * `#include` lines in submitted code are refused, and how a verification report is written as
 * JSON. Each test walks a table of inputs through one function and reports the failing row.
 */
#include "solve/compare.h"

#include <gtest/gtest.h>

#include "solve/verifier.h"

namespace tolm::solve {
namespace {

struct MatchCase {
  const char* got;
  const char* expected;
  // `loose` picks the loose comparison; `match` is the verdict `outputs_match` must give.
  bool loose;
  bool match;
};

TEST(Compare, StrictAndLooseTables) {
  // Loose traced: "ab1 c\xc3\xa9 d" keeps only "d", since words holding digits or non-ASCII
  // letters drop out, and "D" lowercases to it.
  const MatchCase cases[] = {
      {"1 2   \r\n\r\n", "1 2\n", false, true},
      {"1  2\n", "1 2\n", false, false},
      {"yes\n", "YES\n", false, false},
      {"yes\n", "YES\n", true, true},
      {"  1 2\n", "1 2\n", false, false},     // leading white space counts
      {"a\n\nb\n", "a\nb\n", false, false},   // inner empty lines count
      {"a\t\u00a0\n\n\n", "a", false, true},  // Unicode white space at the end
      {"Yes\n2\n3 1\n", "YES\n3\n1 2 3\n", true, true},
      {"Possible.\n", "Possible\n", true, false},  // a word with a full stop is dropped
      {"Possible.\n", "\n", true, true},
      {"ab1 c\xc3\xa9 d\n", "D", true, true},  // digits and non-ASCII letters drop a word
      {"", "", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outputs_match(c.got, c.expected, c.loose), c.match)
        << "got [" << c.got << "] expected [" << c.expected << "] loose " << c.loose;
}

TEST(Compare, Forms) {
  EXPECT_EQ(strict_form("1 2   \r\n\r\n"), "1 2");
  // Numbers and the word "NO." drop out; the remaining words are lowercased and joined by one
  // space.
  EXPECT_EQ(loose_form("YES\n3\n1 2 3\n Impossible\tNO."), "yes impossible");
}

TEST(IncludeRule, QuotedPathsOutsideTheFolderAreRefused) {
  // Per the table, a quoted path holding "..", a slash or a backslash is refused, while angle
  // brackets and plain names pass.
  const std::pair<const char*, bool> cases[] = {
      {"#include \"../secret.h\"\n", true},
      {"  #include \"sub/x.h\"\r\n", true},
      {"#include \"C:\\x.h\"", true},
      {"# include \"..x.h\"", true},
      {"#include <bits/stdc++.h>\n", false},
      {"#include \"x.h\"\n", false},
      {"#  include \"../x.h\"\n", false},  // two spaces: not examined
      {"#include \"../x.h\n", false},      // one quote only
      {"int main() { puts(\"a/b\"); }\n", false},
  };
  for (const auto& [code, refused] : cases) EXPECT_EQ(include_refused(code), refused) << code;
}

TEST(Report, KeysInOrder) {
  VerifyReport r{.passed = 1,
                 .total = 2,
                 .note = "n",
                 .fail_input = "i",
                 .fail_expected = "e",
                 .fail_got = "g"};
  // The keys must come out in the struct's field order, not sorted.
  EXPECT_EQ(
      json::dump_compact(to_json(r)),
      R"({"passed":1,"total":2,"note":"n","fail_input":"i","fail_expected":"e","fail_got":"g"})");
}

}  // namespace
}  // namespace tolm::solve

#include "prep/keywords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolm::prep {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string repeat(std::string_view word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) (out += word) += ' ';
  return out;
}

TEST(ExtractKeywords, RanksContentWords) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      // aws has three bytes; counts rank first.
      {repeat("Kubernetes", 3) + repeat("Terraform", 2) + repeat("AWS", 5),
       {"kubernetes", "terraform"}},
      // Leading and trailing dots and hyphens go: .net becomes net (too short), k8s is too short.
      {".net node.js k8s -ci-cd- c++17 c#net", {"c#net", "c++17", "ci-cd", "node.js"}},
      // Equal counts in ascending byte order.
      {"redis docker redis docker", {"docker", "redis"}},
      // Stop words never count, however often they appear.
      {repeat("experience", 9) + repeat("Requirements", 9) + "python", {"python"}},
      // Accented letters are word characters; three of them make six bytes.
      {"ÉÀÜ éàü Ωmega", {"éàü", "ωmega"}},
      // Digits of other scripts are numeric; punctuation splits.
      {"py٣٤/rust,go;java:", {"java", "py٣٤", "rust"}},
      {"", {}},
      {"a an the with from to of", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_keywords(c.text, 15), c.expected) << c.text;
}

TEST(ExtractKeywords, KeepsAtMostTheLimit) {
  std::string text;
  for (char c = 'a'; c < 'a' + 26; ++c) text += std::string(5, c) + " ";
  for (char c = 'a'; c < 'a' + 4; ++c) text += std::string(6, c) + " ";
  EXPECT_EQ(extract_keywords(text, 15).size(), 15u);
  EXPECT_EQ(extract_keywords(text, 10).size(), 10u);
  EXPECT_EQ(extract_keywords(text, 0).size(), 0u);
  EXPECT_EQ(extract_keywords(text, 100).size(), 30u);
}

TEST(ExtractKeywords, StopListHasItsNinetyEightWords) {
  EXPECT_EQ(keyword_stop_words.front(), "with");
  EXPECT_EQ(keyword_stop_words.back(), "working");
  for (auto w : keyword_stop_words) EXPECT_GE(w.size(), 4u) << w;
  std::set<std::string_view> distinct(keyword_stop_words.begin(), keyword_stop_words.end());
  EXPECT_EQ(distinct.size(), 98u);
}

TEST(JdCoverage, SplitsKeywordsByAPlainSubstringTest) {
  const std::string jd = repeat("Kubernetes", 3) + repeat("Terraform", 2) + repeat("AWS", 5);
  auto c = jd_coverage(jd, "I used KUBERNETES");
  EXPECT_THAT(c.matched, ElementsAre("kubernetes"));
  EXPECT_THAT(c.missed, ElementsAre("terraform"));
  EXPECT_EQ(json::dump_compact(to_json(c)), R"({"matched":["kubernetes"],"missed":["terraform"]})");

  // No word boundaries: graphql matches graph.
  c = jd_coverage("graph graph python", "we built it with GraphQL");
  EXPECT_THAT(c.matched, ElementsAre("graph"));
  EXPECT_THAT(c.missed, ElementsAre("python"));

  c = jd_coverage("graph python", "");
  EXPECT_THAT(c.matched, IsEmpty());
  EXPECT_THAT(c.missed, ElementsAre("graph", "python"));

  c = jd_coverage("the role with a team", "anything");
  EXPECT_EQ(json::dump_compact(to_json(c)), R"({"matched":[],"missed":[]})");
}

TEST(JdCoverage, UsesTheTopFifteen) {
  std::string jd;
  for (char c = 'a'; c < 'a' + 30; ++c) jd += std::string(4, 'q') + c + " ";
  const auto c = jd_coverage(jd, "");
  EXPECT_EQ(c.missed.size(), 15u);
}

}  // namespace
}  // namespace tolm::prep

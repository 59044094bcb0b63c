/*
 * These tests check build_stt_prompt, which turns a map of named documents into a speech-to-text
 * prompt. The prompt always starts with kPromptSentence. It may add "Names:", built from words
 * with an upper-case letter, and "Key terms:", built from the lower-case words of the job
 * description. Names rank by count across documents, with ties in byte order, and the first
 * spelling seen is the one shown. Stop lists, a 24-character limit, a cap of sixteen names and a
 * cut at kPromptLimitChars characters all trim the result.
 */
#include "session/stt_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/text.h"

namespace tolm::session {
namespace {

using Docs = std::map<std::string, std::string>;

// Builds the expected prompt when names are present: names joined by ", " and closed with a
// period.
std::string with_names(const std::string& names) {
  return std::string(kPromptSentence) + " Names: " + names + ".";
}

struct PromptCase {
  const char* what;
  Docs docs;
  std::string expected;
};

TEST(SttPrompt, BuildsTheNamesAndKeyTermsOfTheDocuments) {
  const std::string sentence(kPromptSentence);
  // Worked example: PostgreSQL appears twice, so it leads. Kafka, Kubernetes and Led appear once
  // each and follow in byte order. AWS is on the stop list, and the lower-case words carry no
  // capital.
  const PromptCase cases[] = {
      {"worked example",
       {{"resume",
         "Led PostgreSQL migration. PostgreSQL on AWS with Kubernetes; built Kafka pipelines."}},
       with_names("PostgreSQL, Kafka, Kubernetes, Led")},
      {"no documents", {}, sentence},
      {"metrics only", {{"metrics", "Kubernetes Kafka Terraform"}}, sentence},
      {"first spelling shown, counted across documents",
       {{"resume", "Kubernetes Zig"}, {"jd", "KUBERNETES"}},
       with_names("Kubernetes, Zig") + " Key terms: kubernetes."},
      {"job description without capitals gives key terms only",
       {{"jd", "rust rust tokio"}},
       sentence + " Key terms: rust, tokio."},
      {"job description without keywords adds nothing", {{"jd", "with the and a"}}, sentence},
      {"stop lists, length and numbers",
       {{"notes", "API SQL AWS Go K8 K8s May 2024 ١٢٣ Led"}},
       with_names("K8s, Led, May")},
      {"trims dots and hyphens, keeps inner ones and plus signs",
       {{"prep", "Node.js. -Next.js- T+1"}},
       with_names("Next.js, Node.js, T+1")},
      {"24 characters count, 25 do not",
       {{"resume", "Abcdefghijklmnopqrstuvwx Abcdefghijklmnopqrstuvwxy"}},
       with_names("Abcdefghijklmnopqrstuvwx")},
      {"equal counts in byte order",
       {{"resume", "gRPC GraphQL Azure"}},
       with_names("Azure, GraphQL, gRPC")},
      {"upper case anywhere", {{"resume", "iOS eBPF lower"}}, with_names("eBPF, iOS")},
      {"documents read in the order resume, prep, notes, jd",
       {{"jd", "REDIS"}, {"notes", "Redis"}, {"resume", "redis ReDis"}},
       with_names("ReDis") + " Key terms: redis."},
  };
  // Each case's description is printed with a failure, so a broken row can be found by name.
  for (const auto& c : cases) EXPECT_EQ(build_stt_prompt(c.docs), c.expected) << c.what;
}

// Sixteen 24-character names, each seen twice, fill the prompt up to the limit. The job
// description's key terms then have no room left.
TEST(SttPrompt, KeepsTheSixteenMostFrequentNamesAndCutsAt420Characters) {
  std::string resume;
  // Seventeen names of 24 characters; the last appears once, the others twice.
  for (char c = 'A'; c < 'A' + 17; ++c) {
    // One letter plus 23 x's gives 24 characters, the longest name that still counts.
    const std::string name = std::string(1, c) + std::string(23, 'x');
    resume += name + " ";
    // 'A' + 16 is 'Q', written only once. It ranks seventeenth and falls outside the sixteen kept.
    if (c != 'A' + 16) resume += name + " ";
  }
  const std::string prompt =
      build_stt_prompt({{"resume", resume}, {"jd", "kafka kafka terraform"}});
  EXPECT_EQ(text::char_count(prompt), kPromptLimitChars);
  EXPECT_EQ(prompt.find("Qxxx"), std::string::npos) << "the seventeenth name is dropped";
  EXPECT_EQ(prompt.find("Key terms"), std::string::npos) << "no room left for key terms";

  // The cut counts characters, not bytes.
  std::string wide;
  // The numbers 10 to 25 make sixteen distinct names. Each is 24 characters but 46 bytes, because
  // É and é take two bytes each in UTF-8. A byte-based cut would land inside a character.
  for (int i = 10; i < 26; ++i) {
    std::string name = "É";
    for (int k = 0; k < 21; ++k) name += "é";
    wide += name + std::to_string(i) + " ";
  }
  const std::string cut = build_stt_prompt({{"notes", wide}});
  EXPECT_EQ(text::char_count(cut), kPromptLimitChars);
  EXPECT_TRUE(text::is_valid_utf8(cut));
}

// "may" is absent from the stop list, which is why "May" survives as a name in the table test
// above.
TEST(SttPrompt, StopListsHoldTheirWords) {
  EXPECT_EQ(resume_words.front(), "built");
  EXPECT_EQ(resume_words.back(), "applications");
  for (const char* word : {"aws", "sql", "api", "bachelor", "december", "interview"})
    EXPECT_NE(std::ranges::find(resume_words, word), resume_words.end()) << word;
  EXPECT_EQ(std::ranges::find(resume_words, "may"), resume_words.end());
}

}  // namespace
}  // namespace tolm::session

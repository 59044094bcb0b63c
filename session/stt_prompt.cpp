/*
 * Builds the speech-decoding prompt from the context documents. The résumé, prep, notes and
 * job-description texts are joined into one corpus, and each capitalised piece of it is tallied
 * under a lower-cased key. The most frequent pieces follow a fixed sentence as names, and then the
 * job description's own keywords are added. The whole text is cut to the character limit.
 */
#include "session/stt_prompt.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "prep/keywords.h"

namespace tolm::session {

// Kept in lower case because `listed` compares it with keys that `count_piece` has already
// lower-cased; a capitalised entry here would never match.
const std::array<std::string_view, 171> resume_words = {
    "built",        "designed",    "developed",    "implemented", "created",     "managed",
    "reduced",      "improved",    "increased",    "delivered",   "owned",       "wrote",
    "added",        "migrated",    "integrated",   "optimized",   "optimised",   "achieved",
    "collaborated", "presented",   "analyzed",     "analysed",    "automated",   "deployed",
    "maintained",   "tested",      "researched",   "studied",     "currently",   "recently",
    "alongside",    "responsible", "results",      "summary",     "education",   "projects",
    "project",      "internship",  "intern",       "engineer",    "engineering", "developer",
    "student",      "software",    "technology",   "science",     "computer",    "institute",
    "university",   "college",     "national",     "indian",      "department",  "bachelor",
    "master",       "bsc",         "msc",          "btech",       "mtech",       "phd",
    "january",      "february",    "march",        "april",       "june",        "july",
    "august",       "september",   "october",      "november",    "december",    "sql",
    "api",          "apis",        "http",         "https",       "json",        "html",
    "css",          "rest",        "aws",          "gcp",         "cpu",         "gpu",
    "pdf",          "csv",         "the",          "you",         "how",         "why",
    "who",          "our",         "its",          "was",         "are",         "has",
    "had",          "been",        "they",         "them",        "then",        "all",
    "new",          "one",         "two",          "use",         "data",        "technical",
    "learning",     "machine",     "part",         "full",        "main",        "core",
    "real",         "same",        "first",        "second",      "next",        "last",
    "time",         "times",       "key",          "top",         "end",         "per",
    "via",          "day",         "days",         "week",        "month",       "year",
    "model",        "models",      "system",       "systems",     "service",     "services",
    "platform",     "product",     "feature",      "features",    "user",        "users",
    "client",       "server",      "database",     "databases",   "code",        "test",
    "build",        "release",     "version",      "tool",        "tools",       "stack",
    "agent",        "prompt",      "context",      "memory",      "output",      "input",
    "answer",       "question",    "questions",    "interview",   "candidate",   "response",
    "request",      "application", "applications",
};

namespace {

// Lengths count decoded characters, not bytes, so a three-letter name with accented letters passes
// even though it takes more than three bytes.
constexpr std::size_t kMinTermChars = 3;
constexpr std::size_t kMaxTermChars = 24;

// A linear search over both lists, and `key` must already be lower-case. For example, "AWS"
// becomes "aws", which is in `resume_words`, so it is dropped.
bool listed(std::string_view key) {
  return std::ranges::find(prep::keyword_stop_words, key) != prep::keyword_stop_words.end() ||
         std::ranges::find(resume_words, key) != resume_words.end();
}

struct Term {
  std::uint32_t count = 0;
  std::string display;
};

// Counts the trimmed piece under its lower-cased key when it passes the length, number, capital
// and stop-list rules; the first spelling is the one shown.
void count_piece(std::string_view piece, std::unordered_map<std::string, Term>& terms) {
  std::size_t chars = 0;
  bool all_numeric = true, has_upper = false;
  for (std::size_t pos = 0; pos < piece.size();) {
    const char32_t c = text::next_char(piece, pos);
    ++chars;
    all_numeric = all_numeric && text::is_numeric(c);
    has_upper = has_upper || text::is_uppercase(c);
  }
  // "Go" is too short, "2023" is all digits and "kafka" has no capital, so all three are skipped.
  // "Kafka" and a later "KAFKA" both count under "kafka" and are shown as "Kafka".
  if (chars < kMinTermChars || chars > kMaxTermChars || all_numeric || !has_upper) return;
  std::string key = text::to_lower(piece);
  if (listed(key)) return;
  auto [it, fresh] = terms.try_emplace(std::move(key));
  if (fresh) it->second.display = std::string(piece);
  ++it->second.count;
}

// The separator goes only between words. An empty list gives an empty string, which the caller
// uses to leave out the key-terms clause.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

}  // namespace

std::string build_stt_prompt(const std::map<std::string, std::string>& docs) {
  std::string corpus;
  // The space after each document keeps its last word from running into the next document's first
  // word. Kinds other than these four are never read.
  for (const char* kind : {"resume", "prep", "notes", "jd"}) {
    if (auto it = docs.find(kind); it != docs.end()) {
      corpus += it->second;
      corpus += ' ';
    }
  }

  std::unordered_map<std::string, Term> terms;
  prep::for_each_term(corpus, [&](std::string_view piece) { count_piece(piece, terms); });

  std::vector<Term> ranked;
  ranked.reserve(terms.size());
  for (auto& [key, term] : terms) ranked.push_back(std::move(term));
  // Most frequent first. Equal counts are ordered by spelling, so the prompt does not depend on
  // the hash map's iteration order.
  std::ranges::sort(ranked, [](const Term& a, const Term& b) {
    return a.count != b.count ? a.count > b.count : a.display < b.display;
  });
  if (ranked.size() > kPromptNames) ranked.resize(kPromptNames);

  // The fixed sentence comes first, so the prompt is never empty and the final cut can only trim
  // names or key terms, possibly in mid-word.
  std::string prompt(kPromptSentence);
  if (!ranked.empty()) {
    prompt += " Names: ";
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      if (i > 0) prompt += ", ";
      prompt += ranked[i].display;
    }
    prompt += '.';
  }
  // The job description counts twice: its capitalised words already took part in the names, and
  // here up to kPromptKeyTerms of its keywords are added.
  if (auto jd = docs.find("jd"); jd != docs.end() && !jd->second.empty()) {
    const std::string key_terms = join(prep::extract_keywords(jd->second, kPromptKeyTerms));
    if (!key_terms.empty()) prompt += " Key terms: " + key_terms + ".";
  }
  return std::string(text::str_prefix_chars(prompt, kPromptLimitChars));
}

}  // namespace tolm::session

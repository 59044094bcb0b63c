/*
 * Splits text into terms, counts the ones that are at least four bytes long and not stop words,
 * and ranks them by how often they occur. `extract_keywords` lower-cases the text first, so
 * "Kafka" and "kafka" add to one count. `jd_coverage` takes the job description's top 15 keywords
 * and sorts each into matched or missed by a substring search of the lower-cased answer.
 */
#include "prep/keywords.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "base/text.h"

namespace tolm::prep {

// Matched byte for byte against tokens of lower-cased text, so each entry must itself be lower
// case to ever match; every token of four bytes or more is searched for in the whole list.
const std::array<std::string_view, 98> keyword_stop_words = {
    "with",        "that",           "this",        "will",         "have",
    "your",        "from",           "work",        "team",         "years",
    "strong",      "ability",        "including",   "requirements", "responsibilities",
    "preferred",   "experience",     "skills",      "knowledge",    "excellent",
    "related",     "field",          "degree",      "bachelor",     "equivalent",
    "opportunity", "employer",       "benefits",    "salary",       "location",
    "remote",      "hybrid",         "join",        "looking",      "seeking",
    "candidates",  "qualifications", "required",    "minimum",      "must",
    "plus",        "bonus",          "able",        "well",         "good",
    "great",       "every",          "each",        "their",        "there",
    "these",       "those",          "what",        "when",         "where",
    "which",       "while",          "would",       "could",        "also",
    "into",        "over",           "under",       "within",       "without",
    "across",      "because",        "before",      "after",        "during",
    "between",     "both",           "some",        "most",         "many",
    "much",        "very",           "just",        "only",         "even",
    "help",        "make",           "ensure",      "drive",        "support",
    "collaborate", "communication",  "environment", "role",         "company",
    "about",       "other",          "more",        "than",         "such",
    "using",       "used",           "working",
};

namespace {

// Treating '#', '+', '-' and '.' as word characters keeps terms such as "c#", "c++" and "node.js"
// in one piece.
bool is_word_char(char32_t c) {
  return c == U'#' || c == U'+' || c == U'-' || c == U'.' || text::is_alphabetic(c) ||
         text::is_numeric(c);
}

bool is_stop_word(std::string_view token) {
  return std::ranges::find(keyword_stop_words, token) != keyword_stop_words.end();
}

void count_token(std::string_view token, std::unordered_map<std::string, std::uint32_t>& tally) {
  // The minimum counts bytes, not characters: "c++" (3 bytes) is never counted, while "k8s."
  // trimmed to "k8s" is dropped too.
  if (token.size() < 4 || is_stop_word(token)) return;
  ++tally[std::string(token)];
}

}  // namespace

void for_each_term(std::string_view text, const std::function<void(std::string_view)>& fn) {
  // A run made only of '-' and '.' trims to an empty piece, which is still passed to `fn`;
  // `count_token` discards it by length.
  auto emit = [&](std::string_view piece) {
    while (!piece.empty() && (piece.front() == '-' || piece.front() == '.')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '-' || piece.back() == '.')) piece.remove_suffix(1);
    fn(piece);
  };
  std::size_t pos = 0, start = 0;
  bool in_piece = false;
  while (pos < text.size()) {
    const std::size_t at = pos;
    // `next_char` moves `pos` past one whole character, and `at` keeps where that character began,
    // so piece bounds are byte offsets.
    const bool part = is_word_char(text::next_char(text, pos));
    if (part && !in_piece) start = at;
    if (!part && in_piece) emit(text.substr(start, at - start));
    in_piece = part;
  }
  // A run that reaches the end of the text has no separator after it to close it.
  if (in_piece) emit(text.substr(start));
}

std::vector<std::string> extract_keywords(std::string_view text, std::size_t limit) {
  const std::string lower = text::to_lower(text);
  std::unordered_map<std::string, std::uint32_t> tally;
  for_each_term(lower, [&](std::string_view token) { count_token(token, tally); });

  std::vector<std::pair<std::string, std::uint32_t>> ranked(tally.begin(), tally.end());
  // Ties go in ascending byte order, so the result does not depend on the map's iteration order:
  // {kafka:5, rust:3, java:3} ranks as kafka, java, rust.
  std::ranges::sort(ranked, [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> out;
  for (auto& [token, count] : ranked) {
    // A `limit` of zero gives an empty list.
    if (out.size() >= limit) break;
    out.push_back(std::move(token));
  }
  return out;
}

Coverage jd_coverage(std::string_view jd, std::string_view answer) {
  const std::string lower = text::to_lower(answer);
  Coverage coverage;
  for (auto& keyword : extract_keywords(jd, 15)) {
    // A substring search, so "java" counts as matched inside "javascript"; each keyword comes from
    // a distinct map key and lands in exactly one list.
    auto& list = lower.find(keyword) != std::string::npos ? coverage.matched : coverage.missed;
    list.push_back(std::move(keyword));
  }
  return coverage;
}

json::Json to_json(const Coverage& coverage) {
  json::Json out = json::Json::object();
  out["matched"] = coverage.matched;
  out["missed"] = coverage.missed;
  return out;
}

}  // namespace tolm::prep

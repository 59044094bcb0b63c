#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// The most frequent content words of a text: the job description's vocabulary for the
// transcription prompt, and the keywords a practice answer is checked against.
namespace tolm::prep {

// Words of job advertisements that never count as keywords.
extern const std::array<std::string_view, 98> keyword_stop_words;

// Calls `fn` with every run of letters, digits and `#+-.` in `text`, leading and trailing `-` and
// `.` trimmed (an empty piece where nothing else was left).
void for_each_term(std::string_view text, const std::function<void(std::string_view)>& fn);

// At most `limit` lower-case keywords, most frequent first, equal counts in ascending byte
// order. A keyword is a run of letters, digits and `#+-.` without leading or trailing `-`/`.`, at
// least 4 bytes long and not a stop word. Pure; safe on any thread.
std::vector<std::string> extract_keywords(std::string_view text, std::size_t limit);

struct Coverage {
  std::vector<std::string> matched;
  std::vector<std::string> missed;
};

// The job description's top 15 keywords, split by whether the lower-cased answer contains them.
Coverage jd_coverage(std::string_view jd, std::string_view answer);
json::Json to_json(const Coverage& coverage);

}  // namespace tolm::prep

#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

// The initial prompt that steers speech decoding towards the interview's vocabulary: a fixed
// sentence, the names and terms the user's documents use most, and the job description's
// keywords.
namespace tolm::session {

// Words of résumés that are never taken as names: action verbs, headings, schools, months,
// common acronyms, short function words and generic technical words.
extern const std::array<std::string_view, 171> resume_words;

inline constexpr std::string_view kPromptSentence =
    "A technical software engineering job interview, spoken in English. Topics: algorithms, "
    "system design, databases, cloud.";
inline constexpr std::size_t kPromptNames = 16;
inline constexpr std::size_t kPromptKeyTerms = 10;
inline constexpr std::size_t kPromptLimitChars = 420;

// From the context documents by kind ("resume", "prep", "notes", "jd"; others are not read).
// Never empty, at most 420 characters.
std::string build_stt_prompt(const std::map<std::string, std::string>& docs);

}  // namespace tolm::session

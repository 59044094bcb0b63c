/*
 * Judges whether a transcribed text is real speech or recogniser output to drop.
 * is_non_speech_text looks only at the first and last code points and at whether any letter or
 * digit occurs. is_prompt_echo splits the text into lower-cased words with split_words and breaks
 * the prompt into short phrases with prompt_phrases. It then measures how much of the text those
 * phrases and a few label words account for.
 */
#include "speech/text_filters.h"

#include <algorithm>
#include <cstddef>

#include "base/text.h"

namespace tolm::speech {

namespace {

bool is_alphanumeric(char32_t c) {
  return text::is_alphabetic(c) || text::is_numeric(c);
}

bool is_label_word(const std::string& w) {
  return w == "key" || w == "names" || w == "terms" || w == "topics";
}

bool contains_run(const std::vector<std::string>& words, const std::vector<std::string>& phrase) {
  return std::search(words.begin(), words.end(), phrase.begin(), phrase.end()) != words.end();
}

}  // namespace

bool is_non_speech_text(std::string_view s) {
  // Empty text is non-speech, which also guarantees next_char has a first character to read.
  if (s.empty()) return true;
  std::size_t pos = 0;
  const char32_t first = text::next_char(s, pos);
  char32_t last = first;
  bool any_alnum = is_alphanumeric(first);
  while (pos < s.size()) {
    const char32_t c = text::next_char(s, pos);
    last = c;
    if (!any_alnum && is_alphanumeric(c)) any_alnum = true;
  }
  // For a single character, first and last coincide, so a lone "*" counts as wrapped.
  if ((first == U'(' && last == U')') || (first == U'*' && last == U'*') ||
      (first == U'[' && last == U']'))
    return true;
  return !any_alnum;
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = text::next_char(s, pos);
    if (is_alphanumeric(c)) {
      if (word_start == std::string_view::npos) word_start = at;
    } else if (word_start != std::string_view::npos) {
      words.push_back(text::to_lower(s.substr(word_start, at - word_start)));
      word_start = std::string_view::npos;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text::to_lower(s.substr(word_start)));
  return words;
}

std::vector<std::vector<std::string>> prompt_phrases(std::string_view prompt) {
  std::vector<std::vector<std::string>> phrases;
  std::size_t start = 0;
  // The <= lets the piece after a trailing delimiter be visited too. Example: "a," gives pieces
  // "a" and "". The empty piece splits to no words and is skipped.
  while (start <= prompt.size()) {
    std::size_t end = prompt.find_first_of(",.", start);
    if (end == std::string_view::npos) end = prompt.size();
    std::string_view piece = prompt.substr(start, end - start);
    // Only the text after the last colon counts, so "Names: Ada" yields the phrase ada.
    if (auto colon = piece.rfind(':'); colon != std::string_view::npos)
      piece = piece.substr(colon + 1);
    auto words = split_words(piece);
    if (!words.empty() && words.size() <= 3) phrases.push_back(std::move(words));
    start = end + 1;
  }
  return phrases;
}

bool is_prompt_echo(std::string_view text, std::string_view prompt) {
  if (prompt.empty()) return false;
  const auto words = split_words(text);
  const std::size_t n = words.size();
  if (n == 0) return false;
  const auto labels =
      static_cast<std::size_t>(std::count_if(words.begin(), words.end(), is_label_word));
  // A text made only of label words is an echo.
  if (labels == n) return true;

  std::vector<std::vector<std::string>> distinct;
  // Repeated prompt phrases are counted once.
  for (auto& p : prompt_phrases(prompt))
    if (std::find(distinct.begin(), distinct.end(), p) == distinct.end())
      distinct.push_back(std::move(p));
  if (distinct.empty()) return false;

  std::size_t matched = 0, covered = 0;
  for (const auto& phrase : distinct) {
    if (phrase.size() <= n && contains_run(words, phrase)) {
      ++matched;
      covered += phrase.size();
    }
  }
  // Example: text "key terms alpha beta gamma" (n 5, labels 2) with the prompt phrases alpha, beta
  // and gamma gives matched 3 and covered 3. Since 2*(3+2) = 10 >= 5, the text is an echo. Each
  // phrase must appear as a contiguous run of words.
  return matched >= 3 && 2 * (covered + labels) >= n;
}

}  // namespace tolm::speech

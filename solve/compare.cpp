/*
 * Reduces a program's output and a sample's expected output to one shared form before comparing
 * them. strict_form keeps the lines but drops trailing white space and trailing empty lines, and
 * loose_form keeps only the words made of ASCII letters. outputs_match uses its `loose` flag to
 * pick one form for both sides.
 */
#include "solve/compare.h"

#include <vector>

#include "base/text.h"

namespace tolm::solve {

std::string strict_form(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : text::split_lines(text)) lines.push_back(text::trim_end(line));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

bool ascii_letters_only(std::string_view word) {
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace

std::string loose_form(std::string_view text) {
  std::string out;
  auto keep = [&](std::string_view word) {
    if (word.empty() || !ascii_letters_only(word)) return;
    if (!out.empty()) out += ' ';
    for (char c : word) out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  };
  std::size_t pos = 0, word_start = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = text::next_char(text, pos);
    if (text::is_white_space(c)) {
      keep(text.substr(word_start, at - word_start));
      word_start = pos;
    }
  }
  keep(text.substr(word_start));
  return out;
}

bool outputs_match(std::string_view got, std::string_view expected, bool loose) {
  return loose ? loose_form(got) == loose_form(expected)
               : strict_form(got) == strict_form(expected);
}

}  // namespace tolm::solve

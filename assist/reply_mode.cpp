/*
 * Recognizes the routing word a model puts before its reply and splits it off from the answer
 * text. parse_reply_mode_header looks only at the start of the text and, while more text may come,
 * stays undecided whenever a later character could change the verdict. ReplyReader gathers
 * streamed pieces in header_ and reparses that whole buffer on each push until header_step
 * decides. It then moves the rest into answer_ and passes later pieces straight through.
 */
#include "assist/reply_mode.h"

#include <locale.h>
#include <wctype.h>

#include "base/text.h"

namespace tolm::assist {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_capitals(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// Characters skipped before the word: white space and the usual markdown decoration.
bool is_decoration(char32_t c) {
  switch (c) {
    case U'*':
    case U'`':
    case U'"':
    case U'\'':
    case U'#':
    case U'[':
    case U'(':
    case U'-':
    case U'\u2013':
    case U'\u2014':
      return true;
    default:
      return text::is_white_space(c);
  }
}

// Separators after the word, besides white space. Closing brackets and quotes end a word set
// in brackets or quotes ("[NEW]", "\"APPEND\"").
bool is_separator_mark(char32_t c) {
  switch (c) {
    case U':':
    case U'.':
    case U',':
    case U';':
    case U'*':
    case U'-':
    case U'\u2013':
    case U'\u2014':
    case U']':
    case U')':
    case U'"':
    case U'\'':
    case U'\u201D':
    case U'\u2019':
      return true;
    default:
      return false;
  }
}

bool is_separator(char32_t c) {
  return is_separator_mark(c) || text::is_white_space(c);
}

// Characters trimmed from a line that may hold a cut-off routing word: the separators without
// the closing brackets and quotes.
bool is_line_trim(char32_t c) {
  switch (c) {
    case U']':
    case U')':
    case U'"':
    case U'\'':
    case U'\u201D':
    case U'\u2019':
      return false;
    default:
      return is_separator(c);
  }
}

// Advances one whole UTF-8 character at a time, so multi-byte marks such as the dashes are
// matched; returns the first rejected offset, or s.size() when none is rejected.
std::size_t skip_while(std::string_view s, std::size_t pos, bool (*pred)(char32_t)) {
  while (pos < s.size()) {
    std::size_t next = pos;
    char32_t c = text::next_char(s, next);
    if (!pred(c)) break;
    pos = next;
  }
  return pos;
}

std::size_t letters_end(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_ascii_letter(s[pos])) ++pos;
  return pos;
}

// True for any prefix of a routing word, the empty one included, so "ANS" or "app" may still grow
// into one.
bool is_beginning_of_routing_word(std::string_view lowered) {
  for (std::string_view w : {"answered", "append", "new"})
    if (w.starts_with(lowered)) return true;
  return false;
}

// Closing brackets and quotes stay, so "APP]" does not trim to "APP" and is not taken for a
// cut-off word, while "APP:" is.
std::string_view trim_line(std::string_view line) {
  std::size_t start = skip_while(line, 0, is_line_trim);
  line.remove_prefix(start);
  while (!line.empty()) {
    // Walk back over one character (UTF-8 continuation bytes first).
    std::size_t back = line.size() - 1;
    while (back > 0 && (static_cast<unsigned char>(line[back]) & 0xC0) == 0x80) --back;
    std::size_t probe = back;
    if (!is_line_trim(text::next_char(line, probe))) break;
    line.remove_suffix(line.size() - back);
  }
  return line;
}

// Non-ASCII characters are classed by a C.UTF-8 locale made once; if that locale cannot be made,
// they count as not lower case.
bool lower_case_letter(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return false;
  std::size_t p = pos;
  char32_t c = text::next_char(s, p);
  if (c < 0x80) return c >= U'a' && c <= U'z';
  // Beyond ASCII the C.UTF-8 locale's classes decide (its tables cover Unicode).
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return utf8 != locale_t(0) && iswlower_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace

// Example: "New York is" reads the word "New", one space and "York"; the word is not in capitals,
// a space is no separator mark and "York" is not "answer", so no header is found. "NEW\n\nHi" is
// marked by its capitals and consumes five bytes.
HeaderParse parse_reply_mode_header(std::string_view text, bool final) {
  const HeaderParse undecided{};
  const HeaderParse no_header{ReplyMode::New, 0};
  const std::size_t word_start = skip_while(text, 0, is_decoration);
  const std::size_t word_end = letters_end(text, word_start);
  const std::string_view word = text.substr(word_start, word_end - word_start);
  const std::string lw = lower(word);
  const bool word_at_end = word_end == text.size();

  if (lw == "new" || lw == "append" || lw == "answered") {
    // A word at the very end may still grow, "NEW" into "NEWS", so it is not judged until more
    // text or the final call comes.
    if (!final && word_at_end) return undecided;
    const std::size_t s_end = skip_while(text, word_end, is_separator);
    // The character after the separators decides; wait for it.
    if (!final && s_end == text.size()) return undecided;
    const std::string_view s = text.substr(word_end, s_end - word_end);
    const bool spaces_only = !s.empty() && s.find_first_not_of(" \t") == std::string_view::npos;
    bool marked = is_capitals(word) || s_end == text.size() ||
                  s.find_first_of("\r\n") != std::string_view::npos;
    for (std::size_t p = 0; !marked && p < s.size();)
      marked = is_separator_mark(text::next_char(s, p));

    // "New answer:" — the second word makes it a header even in mixed case.
    std::size_t consumed = s_end;
    if (lw == "new") {
      const std::size_t run_end = letters_end(text, s_end);
      const std::string run = lower(text.substr(s_end, run_end - s_end));
      // With "New answer:" both words and the separators after the second are consumed; "answer"
      // must itself be marked, and the first word must be followed only by blanks or be marked.
      if (run == "answer" || run == "answers") {
        if (!final && run_end == text.size()) return undecided;
        const std::size_t after = skip_while(text, run_end, is_separator);
        if (!final && after == text.size()) return undecided;
        const std::string_view s2 = text.substr(run_end, after - run_end);
        bool run_marked = is_capitals(text.substr(s_end, run_end - s_end)) ||
                          after == text.size() ||
                          s2.find_first_of("\r\n") != std::string_view::npos;
        for (std::size_t p = 0; !run_marked && p < s2.size();)
          run_marked = is_separator_mark(text::next_char(s2, p));
        if (run_marked && (spaces_only || marked)) return {ReplyMode::New, after};
      } else if (!final && run_end == text.size() && !run.empty() &&
                 std::string_view("answer").starts_with(run)) {
        return undecided;
      }
    }
    // Blanks followed by a lower-case letter read as prose even after capitals: "NEW the" has no
    // header.
    if (spaces_only && lower_case_letter(text, s_end)) return no_header;
    if (!marked) return no_header;
    if (lw == "answered") return {ReplyMode::Answered, consumed};
    if (lw == "append") return {ReplyMode::Append, consumed};
    return {ReplyMode::New, consumed};
  }

  // Eight is the length of "answered", the longest routing word; a longer word cannot be a cut-off
  // one.
  if (!final && word_at_end && word.size() <= 8 && is_beginning_of_routing_word(lw))
    return undecided;
  const std::size_t line_end = text.find('\n', word_start);
  const std::string_view line = text.substr(
      word_start, (line_end == std::string_view::npos ? text.size() : line_end) - word_start);
  // A prefix alone on its line, like "ANSW" then a line break, counts as a cut-off header for New;
  // the line break and the separators after it are consumed too.
  if (trim_line(line) == word && is_beginning_of_routing_word(lw)) {
    if (line_end == std::string_view::npos) {
      if (!final) return undecided;
      return {ReplyMode::New, text.size()};
    }
    const std::size_t after = skip_while(text, line_end, is_separator);
    if (!final && after == text.size()) return undecided;
    return {ReplyMode::New, after};
  }
  return no_header;
}

ReplyReader::ReplyReader(bool rules_sent, bool answered_allowed)
    : rules_sent_(rules_sent), answered_allowed_(answered_allowed) {}

// Without the rules, the first piece decides New and passes through whole; once Answered is
// decided, every piece is dropped and not kept in answer_.
ReplyReader::Output ReplyReader::push(std::string_view piece) {
  if (!mode_ && !rules_sent_) {
    mode_ = ReplyMode::New;
    answer_.append(piece);
    return {ReplyMode::New, std::string(piece)};
  }
  if (!mode_) {
    header_.append(piece);
    return header_step(false);
  }
  if (*mode_ == ReplyMode::Answered) return {};
  answer_.append(piece);
  return {std::nullopt, std::string(piece)};
}

// The byte at `bytes` is the first one dropped; if it is a continuation byte, `end` backs up to
// its lead byte. Example: "aé" (61 C3 A9) with cut_to(2) stops at 1 and drops two bytes.
std::size_t ReplyReader::cut_to(std::size_t bytes) {
  if (answer_.size() <= bytes) return 0;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(answer_[end]) & 0xC0) == 0x80) --end;
  const std::size_t dropped = answer_.size() - end;
  answer_.resize(end);
  return dropped;
}

ReplyReader::Output ReplyReader::finish() {
  if (mode_) return {};
  if (!rules_sent_) {
    mode_ = ReplyMode::New;
    return {ReplyMode::New, std::nullopt};
  }
  return header_step(true);
}

ReplyReader::Output ReplyReader::header_step(bool final) {
  HeaderParse first = parse_reply_mode_header(header_, final);
  if (!first.mode) return {};
  std::size_t n = first.consumed;
  // A model sometimes repeats the word ("NEW\n\nNEW ANSWER:").
  while (n > 0 && n < header_.size()) {
    HeaderParse more = parse_reply_mode_header(std::string_view(header_).substr(n), final);
    if (!more.mode) return {};
    if (more.consumed == 0) break;
    n += more.consumed;
  }
  ReplyMode m = *first.mode;
  // An Answered reply the caller does not allow is shown as a new answer.
  if (m == ReplyMode::Answered && !answered_allowed_) m = ReplyMode::New;
  mode_ = m;
  Output out{m, std::nullopt};
  // What follows the header goes out in the same Output as the decision; token stays empty when
  // nothing follows.
  if (m != ReplyMode::Answered && n < header_.size()) {
    answer_.append(header_, n);
    out.token = header_.substr(n);
  }
  header_.clear();
  return out;
}

}  // namespace tolm::assist

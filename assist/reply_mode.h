#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The routing word with which a model opens its reply when it was given the reply-mode rules:
// ANSWERED (already said, show nothing), APPEND (continues the last answer) or NEW.
namespace tolm::assist {

enum class ReplyMode : std::uint8_t { Answered, Append, New };

struct HeaderParse {
  std::optional<ReplyMode> mode;  // nothing: undecided, more text is needed
  std::size_t consumed = 0;       // bytes at the start that belong to the header
  friend bool operator==(const HeaderParse&, const HeaderParse&) = default;
};

// Reads the header at the start of `text`; `final` when no more text will follow. A routing
// word counts only when a line end, the end of the text or a separator follows it, or when it
// is written in capitals, so "New York is…" keeps its first word.
HeaderParse parse_reply_mode_header(std::string_view text, bool final);

// Turns the pieces of a reply into what the page is shown: the mode once decided, then the
// answer text without its header. Without the reply-mode rules there is no header to read.
class ReplyReader {
 public:
  ReplyReader(bool rules_sent, bool answered_allowed);

  struct Output {
    std::optional<ReplyMode> decided;  // set on the call that decided the mode
    std::optional<std::string> token;  // text to send now (possibly empty: a keep-alive)
  };
  Output push(std::string_view piece);
  // The end of the reply: an undecided header is read as final.
  Output finish();

  std::optional<ReplyMode> mode() const { return mode_; }
  const std::string& answer() const { return answer_; }
  // Cuts the answer to at most `bytes`, never inside a character; the number of bytes dropped
  // from its end.
  std::size_t cut_to(std::size_t bytes);

 private:
  Output header_step(bool final);

  bool rules_sent_;
  bool answered_allowed_;
  std::optional<ReplyMode> mode_;
  std::string header_;
  std::string answer_;
};

}  // namespace tolm::assist

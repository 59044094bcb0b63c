#include "llm/stream_chunk.h"

#include <algorithm>
#include <string>

#include "base/json_reader.h"

namespace tolm::llm {

namespace {

// Picks the listed fields out of the strict reader's events; every other value is only read.
class ChunkReader final : public json::Sax {
 public:
  explicit ChunkReader(StreamChunk& out) : out_(out) {}

  bool complete() const { return chunk_seen_ & 1u; }

  bool null() override { return scalar(Kind::Null); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool skips_text() const { return skip_ > 0 || next() == Slot::Ignored; }
  bool string(string_t& v) override {
    if (skip_ > 0) return true;
    const Slot slot = next();
    if (slot == Slot::Ignored) return true;
    if (std::optional<std::string>* field = text_field(slot)) {
      *field = v;  // a copy leaves the reader its buffer for the next string
      return true;
    }
    return false;
  }

  bool start_object(std::size_t) override {
    if (skip_ > 0 || next() == Slot::Ignored) return ++skip_, true;
    switch (next()) {
      case Slot::Chunk:
        in_ = In::Chunk;
        return true;
      case Slot::Choice:
        in_ = In::Choice;
        choice_ = out_.choice_count == 0 ? &out_.first : &scratch_;
        *choice_ = {};
        choice_seen_ = 0;
        return true;
      case Slot::Delta:
        in_ = In::Delta;
        delta_seen_ = 0;
        return true;
      default:
        return false;
    }
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0 || next() == Slot::Ignored) return ++skip_, true;
    if (next() != Slot::Choices) return false;
    in_ = In::Choices;
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    switch (in_) {
      case In::Choice:
        if (!(choice_seen_ & 1u)) return false;  // no delta
        ++out_.choice_count;
        in_ = In::Choices;
        return true;
      case In::Delta:
        in_ = In::Choice;
        slot_ = Slot::Ignored;
        return true;
      default:
        in_ = In::Done;
        return true;
    }
  }
  bool end_array() override {
    if (skip_ > 0) return --skip_, true;
    in_ = In::Chunk;
    slot_ = Slot::Ignored;
    return true;
  }

  bool key(string_t& k) override { return key_text(k); }
  // The reader hands keys over as views when it can, and leaves out texts nobody reads.
  bool key_text(std::string_view k) {
    if (skip_ > 0) return true;
    slot_ = Slot::Ignored;
    switch (in_) {
      case In::Chunk:
        if (k == "choices") return listed(chunk_seen_, 1u, Slot::Choices);
        return true;
      case In::Choice:
        if (k == "delta") return listed(choice_seen_, 1u, Slot::Delta);
        if (k == "finish_reason") return listed(choice_seen_, 2u, Slot::FinishReason);
        return true;
      case In::Delta:
        if (k == "content") return listed(delta_seen_, 1u, Slot::Content);
        if (k == "reasoning") return listed(delta_seen_, 2u, Slot::Reasoning);
        if (k == "reasoning_content") return listed(delta_seen_, 4u, Slot::ReasoningContent);
        return true;
      default:
        return true;
    }
  }

 private:
  enum class In { Outside, Chunk, Choices, Choice, Delta, Done };
  // What the next value is.
  enum class Slot {
    Chunk,
    Ignored,
    Choices,
    Choice,
    Delta,
    FinishReason,
    Content,
    Reasoning,
    ReasoningContent
  };
  enum class Kind { Null, Other };

  StreamChunk& out_;
  StreamChoice scratch_;  // later choices are read into this and dropped
  StreamChoice* choice_ = nullptr;
  In in_ = In::Outside;
  Slot slot_ = Slot::Chunk;
  int skip_ = 0;             // depth inside a value that is only read
  unsigned chunk_seen_ = 0;  // listed keys met, one bit each
  unsigned choice_seen_ = 0;
  unsigned delta_seen_ = 0;

  Slot next() const {
    if (in_ == In::Choices) return Slot::Choice;
    if (in_ == In::Done) return Slot::Ignored;
    return slot_;
  }

  // A listed key twice in one object refuses the chunk.
  bool listed(unsigned& seen, unsigned bit, Slot slot) {
    if (seen & bit) return false;
    seen |= bit;
    slot_ = slot;
    return true;
  }

  std::optional<std::string>* text_field(Slot slot) {
    switch (slot) {
      case Slot::FinishReason:
        return &choice_->finish_reason;
      case Slot::Content:
        return &choice_->delta.content;
      case Slot::Reasoning:
        return &choice_->delta.reasoning;
      case Slot::ReasoningContent:
        return &choice_->delta.reasoning_content;
      default:
        return nullptr;
    }
  }

  bool scalar(Kind kind) {
    if (skip_ > 0) return true;
    const Slot slot = next();
    if (slot == Slot::Ignored) return true;
    return kind == Kind::Null && text_field(slot) != nullptr;
  }
};

// How many bytes at the end of `text` (the inside of a JSON string) the cut left unfinished: an
// escape, the first half of a surrogate pair, or the first bytes of a character.
std::size_t unfinished_tail(std::string_view text) {
  const std::size_t whole = text.size();
  // "\\", "\\u" and up to three hex digits; a backslash that an odd run precedes is escaped.
  for (std::size_t back = 1; back <= std::min<std::size_t>(text.size(), 5); ++back) {
    const std::size_t at = text.size() - back;
    if (text[at] != '\\') continue;
    std::size_t run = 1;
    while (run <= at && text[at - run] == '\\') ++run;
    if (run % 2 == 1 && (back == 1 || text[at + 1] == 'u')) text.remove_suffix(back);
    break;
  }
  const std::size_t n = text.size();
  if (n >= 6 && text[n - 6] == '\\' && text[n - 5] == 'u' &&
      (text[n - 4] == 'd' || text[n - 4] == 'D') &&
      std::string_view("89abAB").find(text[n - 3]) != std::string_view::npos)
    text.remove_suffix(6);
  for (std::size_t back = 1; back <= std::min<std::size_t>(text.size(), 3); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len > back) text.remove_suffix(back);
    break;
  }
  return whole - text.size();
}

}  // namespace

std::optional<StreamChunk> read_cut_stream_chunk(std::string_view head) {
  // The containers open at each point, and the last point where the text read so far is
  // whole: right after a value, or right after a container opens.
  std::string open;
  std::size_t whole = 0;
  std::string whole_open;
  // Per open container: whether a string there is a member name (objects alternate).
  std::string expects;  // 'k': a name next, 'v': a value next, ',': a comma or the end
  auto value_done = [&](std::size_t at) {
    if (!expects.empty()) expects.back() = ',';
    whole = at;
    whole_open = open;
  };
  std::size_t i = 0;
  while (i < head.size()) {
    const char c = head[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '{' || c == '[') {
      if (!expects.empty() && expects.back() == ',') return std::nullopt;
      open += c == '{' ? '}' : ']';
      expects += c == '{' ? 'k' : 'v';
      whole = ++i;
      whole_open = open;
    } else if (c == '}' || c == ']') {
      if (open.empty() || open.back() != c) return std::nullopt;
      open.pop_back();
      expects.pop_back();
      value_done(++i);
      if (open.empty()) break;
    } else if (c == ',') {
      if (expects.empty() || expects.back() != ',') return std::nullopt;
      expects.back() = open.back() == '}' ? 'k' : 'v';
      ++i;
    } else if (c == ':') {
      ++i;
    } else if (c == '"') {
      const bool name = !expects.empty() && expects.back() == 'k';
      std::size_t end = i + 1;
      while (end < head.size() && head[end] != '"') end += head[end] == '\\' ? 2 : 1;
      if (end >= head.size()) {
        // Cut inside it: a value is closed where it stands, a member name is dropped.
        if (name) break;
        std::string_view text = head.substr(i + 1);
        text.remove_suffix(unfinished_tail(text));
        std::string closed(head.substr(0, i + 1));
        closed.append(text).append("\"");
        closed.append(open.rbegin(), open.rend());
        return read_stream_chunk(closed);
      }
      i = end + 1;
      if (name) {
        expects.back() = 'v';
      } else {
        value_done(i);
      }
    } else {
      // A number or a literal: whole only once something follows it.
      std::size_t end = i;
      while (end < head.size() &&
             std::string_view(",]} \t\r\n").find(head[end]) == std::string_view::npos)
        ++end;
      if (end >= head.size()) break;
      i = end;
      value_done(i);
    }
  }
  std::string closed(head.substr(0, whole));
  closed.append(whole_open.rbegin(), whole_open.rend());
  return read_stream_chunk(closed);
}

std::optional<StreamChunk> read_stream_chunk(std::string_view payload) {
  StreamChunk chunk;
  ChunkReader reader(chunk);
  // The bytes of a line are taken as they are, and a lone surrogate escape is kept: a character
  // may be cut between two chunks, and the stream joins its parts (text::ChunkDecoder).
  if (!json::read_strict(payload, reader, {.utf8_checked = true, .keep_lone_surrogates = true}) ||
      !reader.complete())
    return std::nullopt;
  return chunk;
}

}  // namespace tolm::llm

#include "llm/chat_stream.h"

#include <fmt/format.h>

#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "llm/stream_chunk.h"

namespace tolm::llm {

namespace {

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Trims Unicode White_Space from both ends, looking only at the ends (invalid bytes are none).
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      ++start;
      continue;
    }
    std::size_t next = start;
    if (!text::is_white_space(text::next_char(s, next))) break;
    start = next;
  }
  std::size_t end = s.size();
  while (end > start) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      --end;
      continue;
    }
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    std::size_t p = lead;
    if (!text::is_white_space(text::next_char(s, p))) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

bool has_non_white(std::string_view s) {
  return !trim_unicode(s).empty();
}

// The message of an error object a provider sends inside its stream, or nothing when the line
// holds none. Such a line has an "error" member that is not null; its "message" (or the value
// itself, when it is a text) is what the provider says.
std::optional<std::string> stream_error(std::string_view payload) {
  if (payload.find("\"error\"") == std::string_view::npos) return std::nullopt;
  auto tree = json::parse_strict(payload);
  if (!tree || !tree->is_object()) return std::nullopt;
  auto error = tree->find("error");
  if (error == tree->end() || error->is_null()) return std::nullopt;
  if (error->is_string() && !error->get<std::string>().empty()) return error->get<std::string>();
  if (error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string() && !message->get<std::string>().empty())
      return message->get<std::string>();
  }
  return json::dump_compact(*error);
}

}  // namespace

ChatStreamParser::ChatStreamParser(Diagnostic diagnostic)
    : ChatStreamParser(std::move(diagnostic), Limits{}) {}

ChatStreamParser::ChatStreamParser(Diagnostic diagnostic, Limits limits, std::string secret)
    : diagnostic_(std::move(diagnostic)), limits_(limits), secret_(std::move(secret)) {
  if (!diagnostic_) diagnostic_ = [](std::string_view m) { log::line("tavik llm: ", m); };
}

void ChatStreamParser::push(std::string_view bytes) {
  if (finished_ || eof_ || error_) return;
  buf_.append(bytes);
}

void ChatStreamParser::end_of_body() {
  eof_ = true;
}

void ChatStreamParser::body_error(std::string message) {
  if (!error_) error_ = std::move(message);
}

void ChatStreamParser::body_broke(std::string_view detail) {
  if (finished_ || eof_ || error_) return;
  diagnostic_(fmt::format("stream broke off: {}", detail));
  eof_ = true;
}

ChatStreamParser::Step ChatStreamParser::fail(std::string message) {
  finished_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = scan_ = 0;
  return {Step::Kind::Item, ChatItem(std::unexpected(AppError::provider(std::move(message))))};
}

ChatStreamParser::Step ChatStreamParser::next() {
  while (!finished_) {
    const char* base = buf_.data();
    const void* nl =
        scan_ < buf_.size() ? std::memchr(base + scan_, '\n', buf_.size() - scan_) : nullptr;
    if (!nl) {
      scan_ = buf_.size();
      // The partial line is only waited on while the body goes on.
      if (error_) return fail(std::move(*error_));
      if (eof_) {
        buf_.clear();
        if (!end_seen_ && !cut_short_) {
          // Nothing of the answer came before the body ended: the request failed.
          if (!answer_started_) return fail(std::string(kBrokeOffBeforeAnswer));
          broke_off_ = true;
        }
        if (auto item = finish()) return {Step::Kind::Item, std::move(item)};
        break;
      }
      if (buf_.size() - pos_ > limits_.max_line)
        return overlong(std::string_view(buf_).substr(pos_, limits_.max_line));
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        scan_ -= pos_;
        pos_ = 0;
      }
      return {Step::Kind::NeedMore, std::nullopt};
    }
    std::size_t end = static_cast<const char*>(nl) - base + 1;
    std::string_view line(base + pos_, end - pos_);
    pos_ = scan_ = end;
    if (line.size() > limits_.max_line + 1) return overlong(line.substr(0, limits_.max_line));
    if (auto item = handle_line(line)) return {Step::Kind::Item, std::move(item)};
  }
  return {Step::Kind::End, std::nullopt};
}

std::optional<ChatItem> ChatStreamParser::handle_line(std::string_view raw) {
  // Invalid bytes stay as they are: they may be part of a character cut between two chunks,
  // which the texts' decoders join.
  std::string_view line = trim_unicode(raw);
  if (!line.starts_with("data:")) return std::nullopt;
  std::string_view payload = trim_unicode(line.substr(5));
  if (payload == "[DONE]") {
    end_seen_ = true;
    return finish();
  }

  if (auto error = stream_error(payload)) {
    auto step = fail(text::hide_secret(*error, secret_));
    return std::move(step.item);
  }
  auto chunk = read_stream_chunk(payload);
  if (!chunk) return std::nullopt;
  return handle_chunk(*chunk);
}

std::optional<ChatItem> ChatStreamParser::handle_chunk(StreamChunk& chunk) {
  if (chunk.choice_count == 0) return std::nullopt;
  StreamChoice& choice = chunk.first;

  if (choice.finish_reason) end_seen_ = true;
  if (choice.finish_reason && *choice.finish_reason == "length") {
    budget_exhausted_ = true;
    diagnostic_(kLengthDiagnostic);
  }
  Delta& delta = choice.delta;
  if (delta.content && !delta.content->empty()) {
    answer_started_ = true;
    reasoning_.clear();
    reasoning_.shrink_to_fit();
    std::string piece = content_.push(*delta.content);
    // A piece that is only the start of a character waits for the rest of it.
    if (piece.empty()) return std::nullopt;
    return ChatItem(std::move(piece));
  }
  if (answer_started_) return std::nullopt;
  std::optional<std::string>& piece = delta.reasoning ? delta.reasoning : delta.reasoning_content;
  if (!piece) return std::nullopt;
  if (reasoning_.size() + piece->size() > limits_.max_reasoning) {
    auto step = fail(fmt::format("reasoning longer than {} bytes", limits_.max_reasoning));
    return std::move(step.item);
  }
  reasoning_.append(reasoning_text_.push(*piece));
  ++reasoning_count_;
  if (reasoning_count_ == 1 || reasoning_count_ % 25 == 0) return ChatItem(std::string());
  return std::nullopt;
}

ChatStreamParser::Step ChatStreamParser::overlong(std::string_view head) {
  std::optional<ChatItem> item;
  std::string_view line = trim_unicode(head);
  if (line.starts_with("data:"))
    if (auto chunk = read_cut_stream_chunk(trim_unicode(line.substr(5))))
      item = handle_chunk(*chunk);
  if (finished_) return {Step::Kind::Item, std::move(item)};  // the reasoning limit
  // Nothing of the answer so far, nor in what the line holds: nothing to hand on.
  if (!item && !answer_started_ && reasoning_.empty())
    return fail(fmt::format("stream line longer than {} bytes", limits_.max_line));
  // The rest of the line and of the body is left unread; the finish comes next.
  cut_short_ = true;
  eof_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = scan_ = 0;
  if (item) return {Step::Kind::Item, std::move(item)};
  return next();
}

std::optional<ChatItem> ChatStreamParser::finish() {
  finished_ = true;
  buf_.clear();
  pos_ = scan_ = 0;
  // A character the stream never completed shows as U+FFFD.
  if (answer_started_) {
    std::string rest = content_.finish();
    if (rest.empty()) return std::nullopt;
    return ChatItem(std::move(rest));
  }
  reasoning_.append(reasoning_text_.finish());
  if (!has_non_white(reasoning_)) return std::nullopt;
  std::string_view marker = budget_exhausted_ ? kBudgetMarker : kNoAnswerMarker;
  std::string text;
  text.reserve(marker.size() + 2 + reasoning_.size());
  text.append(marker).append("\n\n").append(reasoning_);
  reasoning_.clear();
  return ChatItem(std::move(text));
}

ChatStream::ChatStream(http::Response response, ChatStreamParser parser)
    : response_(std::move(response)), parser_(std::move(parser)) {}

ChatStream::ChatStream(ChatStream&& other) noexcept
    : response_(std::exchange(other.response_, std::nullopt)),
      parser_(std::move(other.parser_)),
      clean_end_(other.clean_end_),
      stop_(std::move(other.stop_)) {}

ChatStream& ChatStream::operator=(ChatStream&& other) noexcept {
  if (this != &other) {
    release_body();
    response_ = std::exchange(other.response_, std::nullopt);
    parser_ = std::move(other.parser_);
    clean_end_ = other.clean_end_;
    stop_ = std::move(other.stop_);
  }
  return *this;
}

ChatStream::~ChatStream() {
  release_body();
}

void ChatStream::release_body() {
  if (!response_) return;
  // Servers end the body a moment after "[DONE]". Dropping it unread would close the connection
  // and make the next answer pay for a new handshake; reading that short rest returns it to the
  // pool instead.
  if (clean_end_ && !stop_.stop_requested() && !response_->finished())
    response_->drain(kDrainTime, kDrainBytes, stop_);
  response_.reset();
}

std::optional<ChatItem> ChatStream::next(std::stop_token stop) {
  stop_ = stop;
  while (true) {
    auto step = parser_.next();
    const bool last = step.kind == ChatStreamParser::Step::Kind::End ||
                      (step.kind == ChatStreamParser::Step::Kind::Item && parser_.finished());
    if (last && response_) {
      // A stream cut at an overlong line still has that line's rest to come, and one that broke
      // off has nothing more: neither is worth reading.
      clean_end_ = (step.kind == ChatStreamParser::Step::Kind::End || (step.item && *step.item)) &&
                   !parser_.cut_short() && !parser_.broke_off();
      // A body that has already ended leaves its connection in the pool at once; a failed one
      // closes it now.
      if (!clean_end_ || response_->finished()) response_.reset();
    }
    if (step.kind != ChatStreamParser::Step::Kind::NeedMore) return std::move(step.item);
    if (!response_) {
      parser_.end_of_body();
      continue;
    }
    auto piece = response_->next_chunk(stop);
    if (!piece) {
      if (piece.error().kind == http::Error::Kind::Stopped) {
        parser_.body_error("request cancelled");
      } else {
        parser_.body_broke(piece.error().message);
      }
    } else if (!*piece) {
      parser_.end_of_body();
    } else {
      parser_.push(**piece);
    }
  }
}

std::pair<std::size_t, std::optional<std::size_t>> ChatStream::size_hint() const {
  if (parser_.finished()) return {0, 0};
  return {0, std::nullopt};
}

ChatStream parse_chat_stream(http::Response response, std::string_view secret) {
  return ChatStream(std::move(response), ChatStreamParser({}, {}, std::string(secret)));
}

}  // namespace tolm::llm

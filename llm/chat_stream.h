#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/chunk_decoder.h"
#include "base/error.h"
#include "base/http.h"
#include "llm/stream_chunk.h"

// The reply of a chat completion: server-sent events turned into answer pieces. Reasoning that
// comes before the answer is held back (an empty piece now and then shows the stream is alive)
// and is shown once at the end only when no answer came.
namespace tolm::llm {

// A text piece (possibly empty: a keep-alive) or an error, which is always the last item.
using ChatItem = Result<std::string>;

inline constexpr std::string_view kNoAnswerMarker =
    "*(no final answer arrived \u2014 showing the model's reasoning)*";
inline constexpr std::string_view kBudgetMarker =
    "*(ran out of completion budget while still reasoning \u2014 never started the answer)*";
inline constexpr std::string_view kLengthDiagnostic =
    "server stopped on 'length' \u2014 completion budget exhausted";
// A body that ends (or breaks off) before the stream's end marker, with no answer text yet.
inline constexpr std::string_view kBrokeOffBeforeAnswer =
    "the connection closed before the answer began";

// The state machine behind `ChatStream`, fed with body bytes and pulled for items. It does no
// I/O, so every case can be driven byte by byte.
//
// A data line that carries an error object ({"error": {"message": ...}}) ends the stream with
// that message as a provider error, the key hidden in any spelling. A line longer than the
// buffer is read as far as it holds: the answer text in its first `max_line` bytes is handed
// on, and the stream ends there, cut short.
class ChatStreamParser {
 public:
  struct Limits {
    std::size_t max_line = std::size_t{1} << 20;       // bytes waiting for their line feed
    std::size_t max_reasoning = std::size_t{8} << 20;  // held-back reasoning text
  };
  // Receives the diagnostic lines (without prefix); by default they go to the error stream.
  using Diagnostic = std::function<void(std::string_view)>;

  explicit ChatStreamParser(Diagnostic diagnostic = {});
  // `secret`: the key the request was sent with, hidden in the provider's error messages.
  ChatStreamParser(Diagnostic diagnostic, Limits limits, std::string secret = {});

  void push(std::string_view bytes);
  void end_of_body();
  void body_error(std::string message);
  // The connection failed while the body was read (`detail`: the transfer's own words, for the
  // diagnostic line). It ends the stream as a body that ends before its end marker does.
  void body_broke(std::string_view detail);

  struct Step {
    enum class Kind { NeedMore, Item, End } kind;
    std::optional<ChatItem> item;
  };
  // The next item from what has been pushed. Each line is handled only when asked for, so a
  // piece is handed out before the next line is looked at.
  Step next();

  bool finished() const { return finished_; }
  // Ended at a line longer than `max_line`: the answer stops where that line was cut.
  bool cut_short() const { return cut_short_; }
  // The body ended after some of the answer but before the end marker ("[DONE]" or a finish
  // reason): the answer is incomplete. Before any answer text that end is an error item.
  bool broke_off() const { return broke_off_; }
  bool answer_started() const { return answer_started_; }
  bool budget_exhausted() const { return budget_exhausted_; }
  std::uint32_t reasoning_count() const { return reasoning_count_; }

 private:
  std::optional<ChatItem> handle_line(std::string_view line);
  std::optional<ChatItem> handle_chunk(StreamChunk& chunk);
  Step overlong(std::string_view head);
  std::optional<ChatItem> finish();
  Step fail(std::string message);

  Diagnostic diagnostic_;
  Limits limits_;
  std::string secret_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread part of buf_
  std::size_t scan_ = 0;  // where the search for the next line feed resumes
  // A character may be cut between two chunks: each text is joined across them.
  text::ChunkDecoder content_;
  text::ChunkDecoder reasoning_text_;
  std::string reasoning_;
  std::uint32_t reasoning_count_ = 0;
  bool answer_started_ = false;
  bool budget_exhausted_ = false;
  bool eof_ = false;
  std::optional<std::string> error_;
  bool finished_ = false;
  bool cut_short_ = false;
  bool end_seen_ = false;  // "[DONE]" or a finish reason came
  bool broke_off_ = false;
};

class ChatStream {
 public:
  explicit ChatStream(http::Response response, ChatStreamParser parser = ChatStreamParser());
  ChatStream(ChatStream&& other) noexcept;
  ChatStream& operator=(ChatStream&& other) noexcept;
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;
  // Releases the body (see `next`).
  ~ChatStream();

  // Bounds on reading the rest of the body once the stream has ended (after "[DONE]").
  static constexpr std::chrono::milliseconds kDrainTime{250};
  static constexpr std::size_t kDrainBytes = 64 << 10;

  // Waits for the next item; nothing once the stream has ended. A stop request ends the stream
  // with an error item. The end is reported as soon as it is parsed; a body still open then is
  // read to its end within the bounds above only when the stream is released, so its connection
  // can serve the next request without the end waiting for it. A body that ended with an error,
  // a stop request or unread is dropped with its connection.
  std::optional<ChatItem> next(std::stop_token stop = {});

  // At least zero items and no upper bound while running; exactly zero once ended.
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const;
  bool finished() const { return parser_.finished(); }
  // The answer was cut at a line too long to hold (ChatStreamParser::cut_short).
  bool cut_short() const { return parser_.cut_short(); }
  // The body ended before the end marker, after some of the answer (ChatStreamParser::broke_off).
  bool broke_off() const { return parser_.broke_off(); }

 private:
  void release_body();

  std::optional<http::Response> response_;
  ChatStreamParser parser_;
  bool clean_end_ = false;  // ended normally: the rest of the body is worth reading
  std::stop_token stop_;    // the last wait's; a stop request also cuts the release's read short
};

// The stream over a successful response; nothing is read until the first item is asked for.
// `secret`: the key the request was sent with, hidden in error messages the stream carries.
ChatStream parse_chat_stream(http::Response response, std::string_view secret = {});

}  // namespace tolm::llm

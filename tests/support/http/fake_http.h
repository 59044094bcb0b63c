#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients.
//
//   FakeHttpPeer peer;                                  // binds 127.0.0.1 on a free port
//   peer.push(Reply::sse({R"({"choices":[...]})", "[DONE]"}));
//   ... client sends to peer.url("/v1/chat/completions") ...
//   auto reqs = peer.requests();                        // method, target, headers, body
//
// Each request takes the next queued `Reply`, then the responder's reply for it when one is set
// (a server that answers by route), then the fallback (a 404 by default). A reply says
// how it is framed, which body pieces it sends (each a write of its own, optionally after a delay
// or after `open_gate()`), and how it ends: complete, dropped mid-body, or hanging until the
// client goes. Connections are kept alive between requests unless a reply closes them, so tests
// can see connection reuse through `RecordedRequest::connection`, and the peer records when a
// client closed a connection. Every wait inside is bounded by `Options`; the destructor stops
// and joins everything.
namespace tolm::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Chunk {
  std::string bytes{};
  std::chrono::milliseconds delay{0};  // before this piece is written
  bool wait_gate = false;              // written only after `FakeHttpPeer::open_gate()`
};

enum class Framing {
  Chunked,         // Transfer-Encoding: chunked, one HTTP chunk per piece
  ContentLength,   // Content-Length: the pieces' total, or `declared_length`
  CloseDelimited,  // no length: the body ends when the peer closes the connection
};

struct Reply {
  enum class End {
    Complete,  // finish the body (and keep the connection unless `close_after`)
    Drop,      // close the connection without finishing the body
    Hang,      // send nothing more; wait for the client to close (bounded by the hang limit)
  };

  std::uint16_t status = 200;
  std::string reason = "OK";  // sent as is; clients must not rely on it
  HeaderList headers{};       // sent in order, besides the framing headers
  std::vector<Chunk> chunks{};
  Framing framing = Framing::Chunked;
  std::optional<std::size_t> declared_length{};  // ContentLength framing: overrides the total
  std::chrono::milliseconds delay_before_status{0};
  End end = End::Complete;
  bool close_after = false;

  // A complete reply with one body piece.
  static Reply text(std::uint16_t status, std::string reason, std::string body,
                    HeaderList headers = {});
  // A text/event-stream reply: one "data: {payload}\n\n" piece per payload.
  static Reply sse(const std::vector<std::string>& payloads);
};

struct RecordedRequest {
  std::string method{};
  std::string target{};  // as sent: a path, or an absolute URL when sent to a proxy
  std::string version{};
  HeaderList headers{};
  std::string body{};
  std::size_t connection = 0;  // 1-based index of the TCP connection it came on

  // First value of a header, name compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

class FakeHttpPeer {
 public:
  struct Options {
    std::chrono::milliseconds hang_limit{10000};  // longest `End::Hang` and gate wait
    std::chrono::milliseconds idle_limit{20000};  // longest wait for a request on a connection
    std::uint16_t port = 0;                       // 0: a free port
  };
  // Called on the connection's thread, so several run at once when requests overlap.
  using Responder = std::function<Reply(const RecordedRequest&)>;

  FakeHttpPeer();
  explicit FakeHttpPeer(Options options);
  ~FakeHttpPeer();
  FakeHttpPeer(const FakeHttpPeer&) = delete;
  FakeHttpPeer& operator=(const FakeHttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "") const;

  void push(Reply reply);
  void set_fallback(Reply reply);
  void set_responder(Responder responder);
  void open_gate();

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  std::size_t connections() const;
  // Whether `count` replies have been written to their end (`End::Complete`) within `limit`.
  bool wait_for_replies_ended(std::size_t count, std::chrono::milliseconds limit) const;
  // When the client closed connection `connection` (1-based); nothing while it is open or when
  // the peer closed it first.
  std::optional<std::chrono::steady_clock::time_point> client_closed_at(
      std::size_t connection) const;
  bool wait_for_client_close(std::size_t connection, std::chrono::milliseconds limit) const;

 private:
  struct Conn {
    std::optional<std::chrono::steady_clock::time_point> client_closed;
  };

  void accept_loop();
  void serve(int fd, std::size_t index);
  Reply next_reply(const RecordedRequest& request);
  void note_client_closed(std::size_t index);
  bool wait_gate(int fd, std::size_t index);

  Options options_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool gate_open_ = false;
  std::deque<Reply> replies_;
  Reply fallback_;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
  std::size_t replies_ended_ = 0;
  std::vector<Conn> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tolm::test

/*
 * Runs a scripted HTTP/1.1 server on a loopback port for tests. The constructor binds and starts
 * an accept thread, which starts one thread per connection running serve. serve parses each
 * request, records it and takes a reply: the queued ones first, then the responder, then the
 * fallback. It then writes the reply with the framing, delays, gate waits and ending the script
 * asks for. One mutex guards the queues, records and flags, and one condition variable wakes test
 * waits on request counts, finished replies and client closes. The destructor sets stopping_,
 * wakes the accept loop through a pipe and joins every thread before closing descriptors.
 */
#include "tests/support/http/fake_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tolm::test {

namespace {

using Clock = std::chrono::steady_clock;
// Every poll waits at most this long, so loops notice stopping_, deadlines and client closes
// within about 20 ms.
constexpr auto kSlice = std::chrono::milliseconds(20);
// A head, or buffered input while waiting for a chunk-size line, above 1 MiB ends the connection
// without a reply.
constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kMaxBody = 64 << 20;

// Matches ASCII letters regardless of case, adding 32 to map 'A'..'Z' to lower case, so
// "Content-Length" equals "content-length".
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Strips only spaces and tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return true;
  return false;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would kill
// the test process. Partial sends are looped over and EINTR is retried.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lower-case hex for chunk sizes, for example 26 becomes "1a".
std::string hex(std::size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace

// Sends the whole body as one chunk, with Content-Length framing.
Reply Reply::text(std::uint16_t status, std::string reason, std::string body, HeaderList headers) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = std::move(headers);
  r.framing = Framing::ContentLength;
  r.chunks.push_back({std::move(body)});
  return r;
}

// Each payload becomes its own chunk, for example "x" becomes "data: x\n\n", so chunk delays and
// gates apply per event.
Reply Reply::sse(const std::vector<std::string>& payloads) {
  Reply r;
  r.headers.push_back({"Content-Type", "text/event-stream"});
  for (const auto& p : payloads) r.chunks.push_back({"data: " + p + "\n\n"});
  return r;
}

// When a header repeats, the first match wins. header_count counts the repeats.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += ieq(k, name);
  return n;
}

FakeHttpPeer::FakeHttpPeer() : FakeHttpPeer(Options{}) {}

FakeHttpPeer::FakeHttpPeer(Options options) : options_(options) {
  fallback_ = Reply::text(404, "Not Found", "no scripted reply");
  // The read end of this pipe is polled with the listening socket, so the destructor's one-byte
  // write wakes the accept loop at once.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    // errno is saved before close can change it.
    const std::string reason = std::strerror(errno);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    throw std::runtime_error("bind/listen on 127.0.0.1:" + std::to_string(options.port) +
                             " failed: " + reason);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Reads back the bound port, so a port the kernel picked is what url() reports.
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once every member it uses is ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpPeer::~FakeHttpPeer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  char b = 1;
  [[maybe_unused]] auto w = ::write(wake_[1], &b, 1);
  // The acceptor is joined first because it is the only thread that appends to threads_. After
  // that, iterating threads_ is safe.
  if (acceptor_.joinable()) acceptor_.join();
  // Connection threads see stopping_ within about one slice and return.
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeHttpPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Replies are consumed first in, first out, one per request, in the order requests arrive across
// all connections.
void FakeHttpPeer::push(Reply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void FakeHttpPeer::set_fallback(Reply reply) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(reply);
}

void FakeHttpPeer::set_responder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

// Once opened, the gate stays open and releases every gated chunk.
void FakeHttpPeer::open_gate() {
  {
    std::lock_guard lock(mu_);
    gate_open_ = true;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeHttpPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts every request since start, across connections. Returns false if the limit passes first.
bool FakeHttpPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// replies_ended_ grows only when a Complete reply has been sent in full.
bool FakeHttpPeer::wait_for_replies_ended(std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return replies_ended_ >= count; });
}

std::size_t FakeHttpPeer::connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::optional<std::chrono::steady_clock::time_point> FakeHttpPeer::client_closed_at(
    std::size_t connection) const {
  std::lock_guard lock(mu_);
  // Connections are numbered from 1 in accept order. 0, or a number beyond the count, gives
  // nullopt.
  if (connection == 0 || connection > conns_.size()) return std::nullopt;
  return conns_[connection - 1].client_closed;
}

bool FakeHttpPeer::wait_for_client_close(std::size_t connection,
                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return connection >= 1 && connection <= conns_.size() &&
           conns_[connection - 1].client_closed.has_value();
  });
}

void FakeHttpPeer::note_client_closed(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    // Keeps only the first time a close is seen.
    if (!conns_[index - 1].client_closed) conns_[index - 1].client_closed = Clock::now();
  }
  cv_.notify_all();
}

Reply FakeHttpPeer::next_reply(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard lock(mu_);
    if (!replies_.empty()) {
      Reply r = std::move(replies_.front());
      replies_.pop_front();
      return r;
    }
    // The fallback is copied out, so it answers every unscripted request, with a 404 by default.
    if (!responder_) return fallback_;
    responder = responder_;
  }
  // The responder runs outside the lock, so it may call push or other members.
  return responder(request);
}

void FakeHttpPeer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(kSlice.count()));
    {
      std::lock_guard lock(mu_);
      // Checked after every poll, timeout included, so stopping takes at most one slice.
      if (stopping_) return;
    }
    // Readiness of the wake pipe alone just loops back to the stopping check.
    if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      // The record exists before the thread starts, so note_client_closed(index) can always find
      // it.
      conns_.push_back({});
      index = conns_.size();
    }
    threads_.emplace_back([this, fd, index] {
      serve(fd, index);
      ::close(fd);
    });
  }
}

// Waits for open_gate, giving up at hang_limit or on stop. The mutex is released while polling so
// other threads can go on. Peeking with MSG_DONTWAIT spots an orderly close (recv gives 0) without
// consuming request bytes.
bool FakeHttpPeer::wait_gate(int fd, std::size_t index) {
  auto deadline = Clock::now() + options_.hang_limit;
  std::unique_lock lock(mu_);
  while (!gate_open_ && !stopping_ && Clock::now() < deadline) {
    lock.unlock();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kSlice.count())) > 0) {
      char b;
      if (::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        note_client_closed(index);
        return false;
      }
    }
    lock.lock();
  }
  return gate_open_ && !stopping_;
}

void FakeHttpPeer::serve(int fd, std::size_t index) {
  std::string in;
  auto stopping = [&] {
    std::lock_guard lock(mu_);
    return stopping_;
  };
  // Reads more bytes into `in`; false on close, error, stop or the deadline.
  auto read_more = [&](Clock::time_point deadline) {
    // Returns after one successful recv, so callers loop until what they need is buffered.
    while (!stopping() && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      if (rc < 0 && errno != EINTR) return false;
      if (rc <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Both an orderly close and a receive error count as the client closing.
      if (n <= 0) {
        note_client_closed(index);
        return false;
      }
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  // Sleeps while watching the connection: false when the peer stops or the client goes.
  auto pause = [&](std::chrono::milliseconds d) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (stopping()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(
          &p, 1, static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kSlice).count()));
      if (rc > 0) {
        char b;
        ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          note_client_closed(index);
          return false;
        }
        // Pipelined data keeps poll readable, so the loop sleeps instead of spinning, and the
        // bytes wait for the next request.
        if (n > 0) std::this_thread::sleep_for(std::min(left, kSlice));  // early data stays unread
      }
    }
    return !stopping();
  };

  while (true) {
    // One deadline covers the whole request, head and body.
    auto deadline = Clock::now() + options_.idle_limit;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHead || !read_more(deadline)) return;
    }
    RecordedRequest req;
    {
      std::string_view head(in.data(), head_end);
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // Splits on the first and last space, so "GET /a b HTTP/1.1" gives the target "/a b". A line
      // with one space or none closes the connection.
      auto sp1 = line.find(' ');
      auto sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) return;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      req.version = line.substr(sp2 + 1);
      std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
        auto colon = h.find(':');
        // Header lines without a colon are skipped.
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                                 std::string(trim(h.substr(colon + 1))));
      }
    }
    // Bytes after the blank line stay in `in`, either as the body or as the next pipelined
    // request.
    in.erase(0, head_end + 4);
    req.connection = index;

    // The body, by length or chunked.
    if (auto te = req.header("transfer-encoding"); te && ieq(*te, "chunked")) {
      while (true) {
        std::size_t eol;
        while ((eol = in.find("\r\n")) == std::string::npos)
          if (in.size() > kMaxHead || !read_more(deadline)) return;
        // strtoul stops at the first non-hex character, so "1a;ext" reads as 26. The loop then
        // waits for the data plus its CRLF.
        std::size_t size = std::strtoul(in.substr(0, eol).c_str(), nullptr, 16);
        in.erase(0, eol + 2);
        while (in.size() < size + 2)
          if (req.body.size() + size > kMaxBody || !read_more(deadline)) return;
        req.body.append(in, 0, size);
        in.erase(0, size + 2);
        // The zero-size chunk consumes its line and the two bytes after it, then ends the body.
        if (size == 0) break;
      }
    } else if (auto cl = req.header("content-length")) {
      // Without either header the body stays empty.
      std::size_t size = std::strtoul(cl->c_str(), nullptr, 10);
      if (size > kMaxBody) return;
      while (in.size() < size)
        if (!read_more(deadline)) return;
      req.body = in.substr(0, size);
      in.erase(0, size);
    }
    {
      // The request is recorded before a reply is chosen, so tests see it even while the reply is
      // delayed or gated.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();

    Reply reply = next_reply(req);
    // Nothing is sent until this delay passes. A client close during the delay ends the
    // connection.
    if (!pause(reply.delay_before_status)) return;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    std::size_t total = 0;
    for (const auto& c : reply.chunks) total += c.bytes.size();
    bool closing = reply.close_after || reply.framing == Framing::CloseDelimited;
    switch (reply.framing) {
      case Framing::Chunked:
        if (!has(reply.headers, "transfer-encoding")) head += "Transfer-Encoding: chunked\r\n";
        break;
      case Framing::ContentLength:
        // Framing headers from the script take precedence. declared_length can announce a length
        // other than the bytes actually sent, for example 10 while sending 4.
        if (!has(reply.headers, "content-length"))
          head +=
              "Content-Length: " + std::to_string(reply.declared_length.value_or(total)) + "\r\n";
        break;
      case Framing::CloseDelimited:
        break;
    }
    if (closing && !has(reply.headers, "connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (!send_all(fd, head)) {
      note_client_closed(index);
      return;
    }
    for (const auto& c : reply.chunks) {
      // The gate is waited on before the chunk's own delay.
      if (c.wait_gate && !wait_gate(fd, index)) return;
      if (!pause(c.delay)) return;
      // Empty chunks are skipped, because a zero-size chunk in chunked framing would end the body
      // early.
      if (c.bytes.empty()) continue;
      std::string piece = reply.framing == Framing::Chunked
                              ? hex(c.bytes.size()) + "\r\n" + c.bytes + "\r\n"
                              : c.bytes;
      if (!send_all(fd, piece)) {
        note_client_closed(index);
        return;
      }
    }
    switch (reply.end) {
      case Reply::End::Complete:
        if (reply.framing == Framing::Chunked && !send_all(fd, "0\r\n\r\n")) {
          note_client_closed(index);
          return;
        }
        {
          std::lock_guard lock(mu_);
          ++replies_ended_;
        }
        cv_.notify_all();
        // Without closing, the loop reads the next request on the same connection, with a fresh
        // deadline.
        if (closing) return;
        break;
      case Reply::End::Drop:
        // Returns without the chunked terminator or any missing bytes, so the client sees the
        // connection close mid-reply.
        return;
      case Reply::End::Hang: {
        // Leaves the reply unfinished until the client closes or hang_limit passes; read_more
        // records the close.
        auto until = Clock::now() + options_.hang_limit;
        // Anything the client sends is read and dropped; its close is what we wait for.
        while (read_more(until)) in.clear();
        return;
      }
    }
  }
}

}  // namespace tolm::test

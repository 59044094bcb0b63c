#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// HTTP over libcurl. A `Client` owns one curl multi handle driven by a thread of its own, so every
// request sent through it shares one connection pool, whatever thread sends it. `send` returns as
// soon as the status and headers are in; the body is then pulled piece by piece from the
// `Response`. Dropping a `Response` early ends its transfer and closes its connection.
//
// Fixed for every request: http and https only, TLS verification on, no redirects unless the
// request asks, `Accept: */*` and no User-Agent, no verbose output or debug hooks (headers carry
// keys), no time limit but the connect limit unless the request sets one.
namespace tolm::http {

struct Header {
  std::string name{};
  std::string value{};
};
using Headers = std::vector<Header>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string content;
  std::optional<std::string> filename{};
  std::optional<std::string> content_type{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};  // sent with its length when not empty, or when the method is POST/PUT/PATCH
  // When not empty, the body is this form in order instead, with curl's boundary in its
  // Content-Type.
  std::vector<FormPart> form{};
  // Limit on the whole exchange, body included; none by default.
  std::optional<std::chrono::milliseconds> total_limit{};
  bool follow_redirects = false;
};

struct Error {
  enum class Kind {
    Transport,  // connection, TLS, protocol or body read failure
    TimedOut,   // connect limit or the request's total limit
    Stopped,    // the caller's stop token
    Invalid,    // refused before any network I/O (bad URL, header with control characters)
  };
  Kind kind;
  std::string message{};
};

class Client;

namespace detail {
struct Transfer;
class Engine;
}  // namespace detail

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  std::uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // First value of a header, name compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body as the network delivered it; nothing at the end of the body.
  // A stop request gives an error of kind Stopped and leaves the transfer running.
  std::expected<std::optional<std::string>, Error> next_chunk(std::stop_token stop = {});

  // Reads the rest of the body, at most `limit` bytes; `truncated` says when more was there.
  // Past the limit the transfer is ended.
  std::expected<std::string, Error> read_to_end(std::size_t limit, bool* truncated = nullptr,
                                                std::stop_token stop = {});

  // Reads and drops the rest of the body for at most `time` and `limit` bytes, so that a transfer
  // the caller is done with can complete and leave its connection in the pool for the next
  // request; past either bound, or on a stop request, it is ended as on drop. True when the body
  // ended cleanly within them. The response holds nothing afterwards.
  bool drain(std::chrono::milliseconds time, std::size_t limit, std::stop_token stop = {});

  // True once the whole body was delivered, or the transfer failed or was ended.
  bool finished() const;

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer,
           std::uint16_t status, Headers headers);
  void release();

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
  std::uint16_t status_ = 0;
  Headers headers_;
};

struct ClientOptions {
  std::chrono::milliseconds connect_limit{5000};
  // false: no proxy at all, the proxy environment (http_proxy, https_proxy, ...) ignored.
  bool use_proxy = true;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and waits for the final status line and headers (1xx answers are skipped).
  // A stop request ends the transfer at once and gives an error of kind Stopped.
  std::expected<Response, Error> send(Request request, std::stop_token stop = {});

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::shared_ptr<detail::Engine> engine_;
};

// curl's (and its TLS library's) global set-up, which is not thread-safe: called once on the main
// thread before any task may start a transfer. Later calls do nothing; an engine calls it too.
void global_init();

// The two clients shared by the process: built on first use, never destroyed.
// Remote: proxy from the environment. Local: never a proxy.
std::shared_ptr<Client> remote_client();
std::shared_ptr<Client> local_client();

// The standard reason phrase of a status code, or empty for a code without one.
std::string_view reason_phrase(std::uint16_t code);
// "429 Too Many Requests"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(std::uint16_t code);

// Whether `value` may go into a header: no control characters but tab, no DEL.
bool is_valid_header_value(std::string_view value);

// Watches a download from a thread of its own: when fewer than `min_bytes` were added within
// `window`, it marks the download stalled and ends it through `cut` (whose token the transfer
// and its reads use). With an average floor it also ends a download that, once `after` has
// passed, has brought less than `bytes_per_second` a second on average since the watch began: a
// trickle that never stalls. With a time limit (which the caller may set once it knows the
// size) it ends one still running when that has passed since the watch began. The caller adds
// each chunk's size.
struct AverageFloor {
  std::chrono::milliseconds after{0};
  std::uint64_t bytes_per_second = 0;  // 0: no floor
};

// The time a watch goes by. Left empty: the steady clock and a sleep that a stop ends (false
// then). A test drives its own, so that time passes only once the transfer has got as far as
// the test needs, however busy the machine.
struct WatchClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(std::chrono::steady_clock::duration, std::stop_token)> sleep_for;
};

class StallWatch {
 public:
  StallWatch(std::chrono::milliseconds window, std::uint64_t min_bytes, std::stop_source cut,
             AverageFloor floor = {}, WatchClock clock = {});
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void add(std::uint64_t bytes) { received_.fetch_add(bytes, std::memory_order_relaxed); }
  // Counted from the watch's start.
  void set_time_limit(std::chrono::milliseconds limit) { limit_ms_.store(limit.count()); }
  bool stalled() const { return stalled_.load(); }
  // Ended for falling under the average floor.
  bool too_slow() const { return too_slow_.load(); }
  // Ended at the time limit.
  bool overdue() const { return overdue_.load(); }

 private:
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::int64_t> limit_ms_{-1};  // none
  std::atomic<bool> stalled_{false};
  std::atomic<bool> too_slow_{false};
  std::atomic<bool> overdue_{false};
  std::jthread thread_;  // last: stopped and joined before the counters go
};

}  // namespace tolm::http

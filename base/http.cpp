/*
 * Implements an HTTP client on libcurl's multi interface. An Engine owns one multi handle and a
 * thread that takes Add, Cancel and Resume commands from a locked queue, drives the transfers and
 * finishes each one as curl reports it done. A Transfer per request holds the easy handle and its
 * buffers: curl's header and body callbacks run on the engine thread and publish status, headers
 * and body pieces under the transfer's mutex. `send` validates, configures the handle, submits Add
 * and waits until headers arrive or the transfer ends. A Response then pulls pieces, pausing the
 * transfer above kPauseAt and resuming it at kResumeAt, and cancels it if dropped early.
 * StallWatch samples a byte counter from its own thread and requests a stop when a download
 * stalls, trickles or runs past a time limit.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/rt.h"

namespace tolm::http {

namespace {

// A body the caller does not read is held back at this size by pausing the transfer, and taken
// up again once the caller has drained it to the lower mark.
constexpr std::size_t kPauseAt = 1 << 20;
// The gap between the two marks stops a transfer from flapping between paused and running on every
// chunk: once paused at 1 MiB, the consumer must take about 768 KiB off before Resume is sent.
// on_body tests the mark before storing a chunk, so the buffer can pass 1 MiB by one chunk.
constexpr std::size_t kResumeAt = 256 << 10;

// Folds only 'A'..'Z' by adding 32, so bytes at or above 0x80 must match exactly. Strings of
// different length are unequal before any byte is read.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Strips only spaces and tabs, and only at the ends; a string of nothing but these becomes empty.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits, ASCII letters and the listed punctuation; space, colon, controls and bytes above 0x7F
// are all refused.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name or one with a colon or space is refused, since it would break the "Name: value"
// line that send builds.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// A linear scan, case-insensitive, used both for the caller's request headers and for a response's
// Location.
bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return ieq(h.name, name); });
}

}  // namespace

// call_once makes concurrent callers wait until the first finishes. A failed init aborts the
// process instead of leaving curl half set up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

namespace detail {

// Fields are split by who touches them: the first group needs no lock because after submit only
// curl's callbacks on the engine thread write it.
struct Transfer {
  // Set up by the sender, then touched only by the engine thread.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* form = nullptr;
  std::string body;
  // curl writes its detailed message here; finish prefers it to curl_easy_strerror whenever its
  // first byte is not zero.
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow = false;
  bool in_multi = false;
  bool skip_body = false;  // body of a redirect being followed
  // Engine-side twin of headers_ready, read by the callbacks without taking `mu`; once set,
  // further header lines are taken as trailers.
  bool ready_seen = false;
  // Status of the latest status line, 0 when that line did not parse.
  std::uint16_t pending_status = 0;
  Headers pending_headers;

  // Shared with the consumer, under `mu`.
  std::mutex mu;
  std::condition_variable_any cv;
  bool headers_ready = false;
  std::uint16_t status = 0;
  Headers headers;
  std::deque<std::string> chunks;
  // Total size of `chunks`, compared against kPauseAt and kResumeAt.
  std::size_t buffered = 0;
  // Set by on_body when it pauses curl; whoever clears it must submit Resume or the transfer stays
  // paused.
  bool paused = false;
  bool done = false;
  // Set once the consumer gave up the body: on_body then drops data, and a later Cancel ends the
  // transfer.
  bool released = false;
  // Only the first error is kept; finish never overwrites it.
  std::optional<Error> error;

  // The easy handle goes first because it still refers to the header list and the form.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (form) curl_mime_free(form);  // after the handle that used it
  }

  // Publishes the pending status and headers under `mu` and wakes `send`; pending_headers is left
  // moved from.
  void mark_ready() {
    ready_seen = true;
    std::lock_guard lock(mu);
    headers_ready = true;
    status = pending_status;
    headers = std::move(pending_headers);
    cv.notify_all();
  }
};

// One curl multi handle and the thread that drives it. Other threads talk to it only through
// the command queue and `curl_multi_wakeup`.
class Engine {
 public:
  // Add puts a handle in the multi, Cancel removes and finishes it, Resume lifts a pause.
  enum class Op { Add, Cancel, Resume };

  // The thread starts last so that run() finds multi_ already made.
  Engine() {
    global_init();
    multi_ = curl_multi_init();
    if (!multi_) std::abort();
    thread_ = std::thread([this] { run(); });
  }

  ~Engine() { shutdown(); }

  // Once stopping, an Add is finished at once so its sender wakes. Cancel and Resume are dropped
  // because run's shutdown pass finishes what remains. The wakeup breaks curl_multi_poll so the
  // queue is read without waiting out the 1 s poll.
  void submit(Op op, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (op == Op::Add) finish(*t, CURLE_ABORTED_BY_CALLBACK, "client shut down");
        return;
      }
      queue_.push_back({op, std::move(t)});
    }
    curl_multi_wakeup(multi_);
  }

  // A second call returns at once through stopping_. The multi handle is cleaned only after the
  // thread that uses it has been joined.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  // Idempotent through `done`, so a Cancel racing a completion reports only one outcome. A
  // non-empty fallback overrides curl's message. Example: Cancel passes CURLE_ABORTED_BY_CALLBACK
  // with "transfer ended by the caller", giving kind Transport with that text; only
  // CURLE_OPERATION_TIMEDOUT maps to TimedOut.
  static void finish(Transfer& t, CURLcode code, std::string_view fallback = {}) {
    std::lock_guard lock(t.mu);
    if (t.done) return;
    t.done = true;
    if (code != CURLE_OK && !t.error) {
      Error::Kind kind =
          code == CURLE_OPERATION_TIMEDOUT ? Error::Kind::TimedOut : Error::Kind::Transport;
      std::string message =
          t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
      if (!fallback.empty()) message = std::string(fallback);
      t.error = Error{kind, std::move(message)};
    }
    if (code == CURLE_OK && !t.headers_ready) {
      // A response with no header block at all still has a status to report.
      t.headers_ready = true;
      t.status = t.pending_status;
      t.headers = std::move(t.pending_headers);
    }
    t.cv.notify_all();
  }

 private:
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  // Does nothing for a handle not in the multi, so a Cancel after completion, or a second Cancel,
  // is harmless. Callers hold their own reference, so erasing the map entry cannot free the
  // Transfer under them.
  void detach(Transfer& t) {
    if (!t.in_multi) return;
    curl_multi_remove_handle(multi_, t.easy);
    t.in_multi = false;
    active_.erase(t.easy);
  }

  // Each round swaps out the queue under the lock, applies the commands, runs curl, reaps finished
  // transfers and then polls. After the stop, every transfer still active or queued is finished
  // with "client shut down" so that no waiter blocks forever.
  void run() {
    while (true) {
      std::deque<Command> commands;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        commands.swap(queue_);
      }
      for (auto& c : commands) {
        Transfer& t = *c.transfer;
        switch (c.op) {
          case Op::Add:
            // A refused handle never enters active_, so finishing it here is its only outcome.
            if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
              finish(t, CURLE_FAILED_INIT, "could not start the transfer");
              break;
            }
            t.in_multi = true;
            active_.emplace(t.easy, c.transfer);
            break;
          case Op::Cancel:
            // Removing a transfer that is still running closes its connection.
            detach(t);
            finish(t, CURLE_ABORTED_BY_CALLBACK, "transfer ended by the caller");
            break;
          case Op::Resume:
            // A Resume for a transfer already finished or cancelled is ignored.
            if (t.in_multi) curl_easy_pause(t.easy, CURLPAUSE_CONT);
            break;
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      // Only DONE messages matter; a handle not in active_ was already detached and is skipped.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        // This copy keeps the Transfer alive after detach erases its map entry.
        auto t = it->second;
        CURLcode code = msg->data.result;
        detach(*t);
        finish(*t, code);
      }
      // Waits up to 1000 ms for socket activity; curl_multi_wakeup from submit or shutdown ends
      // the wait early.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      t->in_multi = false;
      finish(*t, CURLE_ABORTED_BY_CALLBACK, "client shut down");
    }
    active_.clear();
    // finish takes each transfer's mutex while mu_ is held here, so no thread may call submit
    // while holding a transfer's mutex.
    std::lock_guard lock(mu_);
    for (auto& c : queue_) finish(*c.transfer, CURLE_ABORTED_BY_CALLBACK, "client shut down");
    queue_.clear();
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::deque<Command> queue_;
  bool stopping_ = false;
  // Holds a reference for each handle in the multi, which keeps the raw Transfer pointers given to
  // curl's callbacks valid.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only
};

}  // namespace detail

namespace {

using detail::Engine;
using detail::Transfer;

// Reads the three characters after the first space. Example: "HTTP/1.1 200 OK" and "HTTP/2 200"
// give 200; "HTTP/1.1 20" gives 0 because fewer than three characters follow.
std::uint16_t parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  auto rest = line.substr(sp + 1);
  if (rest.size() < 3) return 0;
  unsigned v = 0;
  for (int i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    v = v * 10 + static_cast<unsigned>(rest[i] - '0');
  }
  return static_cast<std::uint16_t>(v);
}

// curl calls this once per header line of every response in the chain, 1xx answers and followed
// redirects included. Returning n tells curl the whole line was taken.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.ready_seen) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each response starts with a status line: its headers replace those of any earlier response,
  // and its body is let through again.
  if (line.starts_with("HTTP/")) {
    t.pending_status = parse_status_line(line);
    t.pending_headers.clear();
    t.skip_body = false;
    return n;
  }
  if (line.empty()) {
    // Example: "100 Continue" then "200 OK": the blank line after 100 publishes nothing, and the
    // 200 block is published at its own blank line.
    if (t.pending_status >= 100 && t.pending_status < 200) return n;
    // A redirect is skipped only when curl will follow it; a 302 without Location becomes the
    // final response.
    if (t.follow && t.pending_status >= 300 && t.pending_status < 400 &&
        has_header(t.pending_headers, "location")) {
      t.skip_body = true;
      return n;
    }
    t.mark_ready();
    return n;
  }
  // A folded line joins the previous value with one space: "X-A: a" then "  b" gives "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !t.pending_headers.empty()) {
    auto& last = t.pending_headers.back().value;
    auto more = trim_ows(line);
    if (!more.empty()) {
      if (!last.empty()) last.push_back(' ');
      last.append(more);
    }
    return n;
  }
  auto colon = line.find(':');
  // Lines without a colon are dropped.
  if (colon == std::string_view::npos) return n;
  t.pending_headers.push_back({std::string(trim_ows(line.substr(0, colon))),
                               std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

// Runs on the engine thread for each piece of body. The first piece publishes headers if no blank
// line did. Data after release is counted as taken and dropped. At the mark, the piece is not
// stored: returning CURL_WRITEFUNC_PAUSE makes curl hold it and deliver it again after a Resume.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.skip_body) return n;
  if (!t.ready_seen) t.mark_ready();
  std::lock_guard lock(t.mu);
  if (t.released) return n;
  if (t.buffered >= kPauseAt) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.chunks.emplace_back(data, n);
  t.buffered += n;
  t.cv.notify_all();
  return n;
}

// Kind Invalid marks requests refused before any network I/O.
std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error{Error::Kind::Invalid, std::move(message)});
}

// The form goes to curl as it stands; curl copies the contents and picks the boundary.
bool set_form(Transfer& t, const std::vector<FormPart>& parts) {
  // A partly built form stays in t.form on failure and is freed with the Transfer. Filename and
  // type are set only when given.
  t.form = curl_mime_init(t.easy);
  if (!t.form) return false;
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(t.form);
    if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
        curl_mime_data(part, p.content.data(), p.content.size()) != CURLE_OK ||
        (p.filename && curl_mime_filename(part, p.filename->c_str()) != CURLE_OK) ||
        (p.content_type && curl_mime_type(part, p.content_type->c_str()) != CURLE_OK))
      return false;
  }
  return curl_easy_setopt(t.easy, CURLOPT_MIMEPOST, t.form) == CURLE_OK;
}

}  // namespace

// Refuses bytes 0x00 to 0x1F except tab, and 0x7F; bytes above 0x7F pass. CR and LF are among
// those refused, so a value cannot end its header line early.
bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// ---- Response ----

Response::Response(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer,
                   std::uint16_t status, Headers headers)
    : engine_(std::move(engine)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)) {}

// The moved-from response is left without a transfer, so its destructor's release does nothing.
Response::Response(Response&& other) noexcept
    : engine_(std::move(other.engine_)),
      transfer_(std::move(other.transfer_)),
      status_(other.status_),
      headers_(std::move(other.headers_)) {}

// The transfer held before is released, which cancels it if still running.
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    release();
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Response::~Response() {
  release();
}

// Marking it released and clearing the buffer makes on_body drop further data. Only a running
// transfer needs Cancel, which removes the handle and closes its connection. Submitting after
// unlocking keeps to the order the engine uses: engine mutex, then transfer mutex.
void Response::release() {
  if (!transfer_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->mu);
    transfer_->released = true;
    running = !transfer_->done;
    transfer_->chunks.clear();
    transfer_->buffered = 0;
  }
  if (running) engine_->submit(Engine::Op::Cancel, transfer_);
  transfer_.reset();
  engine_.reset();
}

// The view points into headers_ and lasts only as long as this response keeps them.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (ieq(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// A response with no transfer, moved from or released, counts as finished; pieces still buffered
// do not.
bool Response::finished() const {
  if (!transfer_) return true;
  std::lock_guard lock(transfer_->mu);
  return transfer_->done && transfer_->chunks.empty();
}

// Pieces still buffered are handed out before a recorded error, even after the transfer is done.
// Example: paused with 1.1 MiB buffered, each piece taken lowers `buffered`; the first take that
// brings it to 256 KiB or less sends Resume, outside the lock.
std::expected<std::optional<std::string>, Error> Response::next_chunk(std::stop_token stop) {
  if (!transfer_) return std::optional<std::string>();
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mu);
  t.cv.wait(lock, stop, [&] { return !t.chunks.empty() || t.done; });
  if (!t.chunks.empty()) {
    std::string piece = std::move(t.chunks.front());
    t.chunks.pop_front();
    t.buffered -= piece.size();
    if (t.paused && t.buffered <= kResumeAt) {
      t.paused = false;
      lock.unlock();
      engine_->submit(Engine::Op::Resume, transfer_);
    }
    return std::optional<std::string>(std::move(piece));
  }
  if (t.done) {
    if (t.error) return std::unexpected(*t.error);
    return std::optional<std::string>();
  }
  return std::unexpected(Error{Error::Kind::Stopped, "request cancelled"});
}

// A failure partway through discards what was read. Example: limit 10, 8 bytes read, a 5-byte
// piece arrives: 2 bytes are kept, truncated is set and the transfer ended. A body of exactly
// `limit` bytes is not reported as truncated.
std::expected<std::string, Error> Response::read_to_end(std::size_t limit, bool* truncated,
                                                        std::stop_token stop) {
  if (truncated) *truncated = false;
  std::string out;
  while (true) {
    auto piece = next_chunk(stop);
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return out;
    // Cannot wrap below zero, since out never grows past limit.
    std::size_t room = limit - out.size();
    if ((*piece)->size() > room) {
      out.append(**piece, 0, room);
      if (truncated) *truncated = true;
      release();
      return out;
    }
    out.append(**piece);
  }
}

// Returns false with nothing to drain. A single deadline bounds all the waits together, and the
// transfer is always released at the end.
bool Response::drain(std::chrono::milliseconds time, std::size_t limit, std::stop_token stop) {
  if (!transfer_) return false;
  Transfer& t = *transfer_;
  auto deadline = std::chrono::steady_clock::now() + time;
  std::size_t seen = 0;
  bool clean = false;
  {
    std::unique_lock lock(t.mu);
    while (true) {
      // wait_until gives false when the deadline passed, or a stop came, with nothing to read.
      if (!t.cv.wait_until(lock, stop, deadline, [&] { return !t.chunks.empty() || t.done; }))
        break;  // time is up or stop requested
      while (!t.chunks.empty()) {
        seen += t.chunks.front().size();
        t.buffered -= t.chunks.front().size();
        t.chunks.pop_front();
      }
      // Checked after the pieces are dropped, so the bytes seen may pass the limit by up to one
      // round of pieces.
      if (seen > limit) break;
      if (t.done) {
        clean = !t.error;
        break;
      }
      // A paused transfer would never complete here without a Resume. The lock is dropped around
      // submit because submit takes the engine's mutex, which shutdown holds while taking transfer
      // mutexes.
      if (t.paused && t.buffered <= kResumeAt) {
        t.paused = false;
        lock.unlock();
        engine_->submit(Engine::Op::Resume, transfer_);
        lock.lock();
      }
    }
  }
  release();
  return clean;
}

// ---- Client ----

Client::Client(ClientOptions options) : options_(options), engine_(std::make_shared<Engine>()) {}

// Responses also hold the engine, so it must be stopped here; their transfers then finish with
// "client shut down".
Client::~Client() {
  engine_->shutdown();
}

// Validation runs before any handle exists, so an Invalid error costs no network I/O.
std::expected<Response, Error> Client::send(Request request, std::stop_token stop) {
  if (stop.stop_requested())
    return std::unexpected(Error{Error::Kind::Stopped, "request cancelled"});
  if (request.url.empty()) return invalid("empty URL");
  for (const auto& h : request.headers) {
    if (!is_valid_header_name(h.name)) return invalid("invalid header name");
    // The value is never echoed: it may be a key.
    if (!is_valid_header_value(h.value))
      return invalid("invalid value for header " + h.name + " (control characters)");
  }

  // Shared by this call, the engine's active_ map and later the Response.
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy)
    return std::unexpected(Error{Error::Kind::Transport, "could not create a transfer"});
  CURL* e = t->easy;
  // The body lives in the Transfer because CURLOPT_POSTFIELDS points at it rather than copying it.
  t->body = std::move(request.body);
  t->follow = request.follow_redirects;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Only http and https, for the first URL and for any redirect target.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which is needed when it runs on a thread of its
  // own.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_limit.count()));
  // An empty proxy string turns off proxies, the proxy environment variables included.
  if (!options_.use_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Keeps a proxy's CONNECT reply out of on_header, where it would look like the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.follow_redirects) curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // At least 1 ms, because 0 means no limit to curl: a limit of 0 ms becomes 1 ms.
  if (request.total_limit)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, request.total_limit->count())));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  // The raw pointer stays valid while active_ holds the Transfer.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  const std::string& m = request.method;
  const bool carries_form = !request.form.empty();
  // Example: DELETE with an empty body sends none; POST with an empty body sends a zero-length
  // body; GET with a body goes to the last branch as a custom GET with that body.
  const bool carries_body =
      !carries_form && (!t->body.empty() || m == "POST" || m == "PUT" || m == "PATCH");
  if (carries_form) {
    if (!set_form(*t, request.form))
      return std::unexpected(Error{Error::Kind::Transport, "out of memory"});
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !carries_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (carries_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // On failure the list is left as it was. The Expect and Content-Type appends below ignore a
  // failure.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next) t->header_list = next;
    return next != nullptr;
  };
  for (const auto& h : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return std::unexpected(Error{Error::Kind::Transport, "out of memory"});
  }
  // curl's own additions we do not want: a 100-continue wait and a form content type.
  if (!has_header(request.headers, "expect")) append("Expect:");
  // Blanks curl's default form content type for POSTFIELDS when the caller set none.
  if (carries_body && !has_header(request.headers, "content-type")) append("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  engine_->submit(Engine::Op::Add, t);

  std::unique_lock lock(t->mu);
  // The headers are copied under the lock, so the Response owns its own copy.
  t->cv.wait(lock, stop, [&] { return t->headers_ready || t->done; });
  if (t->headers_ready) {
    auto status = t->status;
    auto headers = t->headers;
    lock.unlock();
    return Response(engine_, std::move(t), status, std::move(headers));
  }
  // Reached only when the transfer ended without publishing headers.
  if (t->done) {
    Error err = t->error.value_or(Error{Error::Kind::Transport, "no response"});
    return std::unexpected(std::move(err));
  }
  // Marked released before Cancel, so body data arriving meanwhile is dropped.
  t->released = true;
  lock.unlock();
  engine_->submit(Engine::Op::Cancel, t);
  return std::unexpected(Error{Error::Kind::Stopped, "request cancelled"});
}

std::shared_ptr<Client> remote_client() {
  // Deliberately never destroyed: it lives as long as the process, connection pool and all.
  static auto* client = new std::shared_ptr<Client>(std::make_shared<Client>(ClientOptions{}));
  return *client;
}

// Same as the remote client but with no proxy at all and a 5 s connect limit.
std::shared_ptr<Client> local_client() {
  static auto* client = new std::shared_ptr<Client>(std::make_shared<Client>(
      ClientOptions{.connect_limit = std::chrono::milliseconds(5000), .use_proxy = false}));
  return *client;
}

// ---- reason phrases ----

// clang-format off
std::string_view reason_phrase(std::uint16_t code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}
// clang-format on

std::string status_text(std::uint16_t code) {
  auto phrase = reason_phrase(code);
  std::string out = std::to_string(code);
  out.push_back(' ');
  out.append(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
  return out;
}

// The jthread hands the loop its own stop token; destroying the watch requests stop, the sleep
// returns false and the loop ends. Each ending sets its flag before request_stop, so code that
// sees the cut can tell which check fired.
StallWatch::StallWatch(std::chrono::milliseconds window, std::uint64_t min_bytes,
                       std::stop_source cut, AverageFloor floor, WatchClock clock)
    : thread_([this, window, min_bytes, cut, floor,
               clock = std::move(clock)](std::stop_token self) mutable {
        if (!clock.now) clock.now = [] { return rt::Clock::now(); };
        if (!clock.sleep_for)
          clock.sleep_for = [](rt::Clock::duration d, std::stop_token stop) {
            return rt::sleep_for(d, stop);
          };
        const auto start = clock.now();
        auto mark = start;
        std::uint64_t mark_bytes = 0;
        auto shortest = window;
        // The tick is a tenth of the shortest period watched, kept between 1 ms and 1 s. Example:
        // a 30 s window with no floor gives 3 s, clamped to 1 s; a 5 ms window gives 0, raised to
        // 1 ms.
        if (floor.bytes_per_second > 0) shortest = std::min(shortest, floor.after);
        const auto tick = std::clamp<std::chrono::milliseconds>(
            shortest / 10, std::chrono::milliseconds(1), std::chrono::seconds(1));
        while (clock.sleep_for(tick, self)) {
          const std::uint64_t now_bytes = received_.load(std::memory_order_relaxed);
          const auto now = clock.now();
          const auto elapsed = std::chrono::duration<double>(now - start).count();
          // Checked first on each tick; -1 means no limit, and another thread may set one at any
          // time.
          if (const auto limit = limit_ms_.load();
              limit >= 0 && now - start >= std::chrono::milliseconds(limit)) {
            overdue_.store(true);
            cut.request_stop();
            return;
          }
          // Example: floor 1000 B/s after 10 s; at 12 s with 8000 bytes, 8000 < 12000, so the
          // download is ended as too slow.
          if (floor.bytes_per_second > 0 && now - start >= floor.after &&
              static_cast<double>(now_bytes) < floor.bytes_per_second * elapsed) {
            too_slow_.store(true);
            cut.request_stop();
            return;
          }
          // The window runs from the last mark, which moves only once min_bytes have come in since
          // it. Example: window 10 s, min_bytes 1024, only 500 bytes in 10 s: stalled. With
          // min_bytes 0 the mark always moves, so nothing stalls.
          if (now_bytes - mark_bytes >= min_bytes) {
            mark = now;
            mark_bytes = now_bytes;
          } else if (now - mark >= window) {
            stalled_.store(true);
            cut.request_stop();
            return;
          }
        }
      }) {}

}  // namespace tolm::http

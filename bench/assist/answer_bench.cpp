// The answer path's own cost and the hedged start's gain, against chat servers on 127.0.0.1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assist/generate.h"
#include "tests/support/http/fake_http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace assist = tolm::assist;

// A one-request chat server that sends its first answer byte only when told, and notes the
// instant just before it does.
class FirstByteServer {
 public:
  FirstByteServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 is left from the zero-initialised address, so the kernel picks a free loopback port,
    // and getsockname reads the chosen one back into port_.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The server thread starts only after port_ is set, and serve accepts exactly one connection.
    thread_ = std::thread([this] { serve(); });
  }
  ~FirstByteServer() {
    // Releasing before the join lets a serve thread that is parked waiting for go_ finish.
    release();
    thread_.join();
    ::close(listen_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Waits until the headers went out, so the client's stream is open and waiting.
  void wait_headers_sent() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return headers_sent_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      go_ = true;
    }
    cv_.notify_all();
  }
  Clock::time_point first_byte_at() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return first_byte_.has_value(); });
    return *first_byte_;
  }

 private:
  // Reads the request until its headers and Content-Length bytes of body are in, sends chunked
  // event-stream headers and blocks until release(). It then stamps the time and sends one content
  // event, the end marker and the closing chunk.
  void serve() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[65536];
    std::size_t body_start = std::string::npos, need = 0;
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      // The header end is searched for only until found: with headers ending at offset 96,
      // body_start becomes 100, and a Content-Length of 50 means reading until 150 bytes are held.
      if (body_start == std::string::npos &&
          (body_start = in.find("\r\n\r\n")) != std::string::npos) {
        body_start += 4;
        auto cl = in.find("Content-Length: ");
        // The header name is matched case-sensitively and its value is read from 16 characters on,
        // where stoul stops at the CR; no such header means no body is awaited.
        need = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      }
      if (body_start != std::string::npos && in.size() >= body_start + need) break;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    {
      // The same lock guards the flag and the wait for go_, so a release() that comes before this
      // wait is not lost.
      std::unique_lock lock(mu_);
      headers_sent_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return go_; });
    }
    auto chunk = [](std::string data) {
      char size[32];
      // The chunk size line is the length in hex, so a 61-byte event starts with 3d and CRLF.
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return size + data + "\r\n";
    };
    const std::string first =
        chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n");
    const std::string rest = chunk("data: [DONE]\n\n") + "0\r\n\r\n";
    {
      std::lock_guard lock(mu_);
      // The instant is noted before the first send, so the measured span includes the send and the
      // client's receive.
      first_byte_ = Clock::now();
    }
    cv_.notify_all();
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool headers_sent_ = false;
  bool go_ = false;
  std::optional<Clock::time_point> first_byte_;
};

// Notes when the first token event leaves the answer code.
class TimingSink : public tolm::EventSink {
 public:
  void emit(std::string_view event, const tolm::json::Json&) override { note(event); }
  void emit_to(std::string_view, std::string_view event, const tolm::json::Json&) override {
    note(event);
  }
  Clock::time_point first_token_at() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return token_.has_value(); });
    return *token_;
  }

 private:
  void note(std::string_view event) {
    if (event != "assist-token") return;
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    // Only the first token event is kept; later ones still notify but change nothing.
    if (!token_) token_ = now;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> token_;
};

assist::AssistArgs request_to(std::string provider) {
  assist::AssistArgs args;
  args.question = "Why?";
  args.mode = assist::BackendMode::Cloud;
  args.cloud_provider = std::move(provider);
  args.cloud_only = true;
  return args;
}

assist::ProviderDirectory directory(std::vector<tolm::llm::ProviderPreset> presets) {
  return {
      .find = [presets](std::string_view id) -> std::optional<tolm::llm::ProviderPreset> {
        for (const auto& p : presets)
          if (p.id == id) return p;
        return std::nullopt;
      },
      .read_keys = [](std::string_view) { return tolm::Result<tolm::llm::KeyList>(); },
  };
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Takes the value at the rounded-down rank: after sorting 200 samples, p = 0.9 picks index 179
  // and p = 0.5 picks index 99.
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// From the server's first answer byte to the "assist-token" event leaving our code: the HTTP
// client, the event-stream reader, the reply reader and the event payload. Goal: p50 under 1 ms.
void BM_FirstByteToTokenEvent(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    // Each iteration builds a new server, sink and answer state, so no connection or token carries
    // over.
    FirstByteServer server;
    TimingSink sink;
    auto app_state = std::make_shared<tolm::assist::AnswerState>();
    assist::GenerateEnv env{app_state,
                            sink,
                            "main",
                            directory({{"alpha", "alpha", server.base_url(), false, false, "m"}}),
                            {}};
    auto args = request_to("alpha");
    auto done =
        std::async(std::launch::async, [&] { return assist::generate_answer(args, env, {}); });
    server.wait_headers_sent();
    std::this_thread::sleep_for(2ms);  // let the answer code reach its wait on the stream
    server.release();
    // Both instants come from the steady clock, so their difference runs from the server's stamp
    // to the sink's first token.
    const auto t0 = server.first_byte_at();
    const auto t1 = sink.first_token_at();
    const double elapsed = std::chrono::duration<double, std::micro>(t1 - t0).count();
    us.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e6);
    // get() waits for the whole answer to finish before the server is destroyed at the iteration's
    // end.
    if (!done.get()) state.SkipWithError("answer failed");
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p90_us"] = percentile(us, 0.9);
}
// Manual time makes only the spans given to SetIterationTime count, not the server and thread
// setup.
BENCHMARK(BM_FirstByteToTokenEvent)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// First token with a primary that opens after 3 s and a backup that opens after 0.2 s: with the
// hedge the backup is started at 1.5 s; without it (one backend) the primary's 3 s are waited.
void BM_FirstTokenHedged(benchmark::State& state) {
  // Argument 1 adds the fast backup; argument 0 leaves only the slow primary.
  const bool hedged = state.range(0) == 1;
  for (auto _ : state) {
    tolm::test::FakeHttpPeer slow, fast;
    auto reply = [](std::chrono::milliseconds delay) {
      auto r = tolm::test::Reply::sse({R"({"choices":[{"delta":{"content":"Hi"}}]})", "[DONE]"});
      // The delay holds back the status line, so neither peer opens its stream before it elapses.
      r.delay_before_status = delay;
      return r;
    };
    slow.set_fallback(reply(3000ms));
    fast.set_fallback(reply(200ms));
    TimingSink sink;
    auto app_state = std::make_shared<tolm::assist::AnswerState>();
    assist::GenerateEnv env{app_state,
                            sink,
                            "main",
                            directory({{"slow", "slow", slow.url("/v1"), false, false, "m"},
                                       {"fast", "fast", fast.url("/v1"), false, false, "m"}}),
                            {}};
    auto args = request_to("slow");
    if (hedged) args.cloud_backups = {{"fast", ""}};
    // t0 is taken before generate_answer, so each iteration's time runs from the request to the
    // first token, whichever peer gives it.
    const auto t0 = Clock::now();
    auto answer = assist::generate_answer(args, env, {});
    const auto t1 = sink.first_token_at();
    if (!answer) state.SkipWithError("answer failed");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
// Three iterations per argument, as each one waits over a second on the peers.
BENCHMARK(BM_FirstTokenHedged)
    ->ArgName("hedged")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

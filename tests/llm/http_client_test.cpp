/*
 * Exercises the HTTP client against an in-process fake peer that queues replies and records each
 * request it receives. Each test sends a Request through a Client, checks the Response status,
 * headers and body read with next_chunk or read_to_end, and then inspects what the peer saw:
 * targets, headers, bodies and connection counts. Failures come back as values whose kind
 * separates invalid requests, transport failures, timeouts and caller stops.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/http.h"
#include "tests/support/http/fake_http.h"

namespace tolm::http {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpPeer;
using test::Framing;
using test::Reply;

// Drains a response by calling next_chunk until it yields an empty piece, which marks the end of
// the body. An error is recorded as a test failure and ends the loop with whatever text came
// before it; the guard of 100000 pieces turns a body that never ends into a failure instead of a
// hung test.
std::string read_all(Response& r) {
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto piece = r.next_chunk();
    EXPECT_TRUE(piece) << (piece ? "" : piece.error().message);
    if (!piece || !*piece) return out;
    out += **piece;
  }
  ADD_FAILURE() << "body did not end";
  return out;
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  // Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads which
  // one it chose. Closing the socket without listen leaves that port with no listener, so a
  // connect to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, SendsOnlyWhatTheRequestSays) {
  FakeHttpPeer peer;
  // The reply repeats one header name in two cases, so the lookup below checks both case folding
  // and which duplicate wins.
  peer.push(Reply::text(201, "Made", "hello", {{"X-One", "1"}, {"x-one", "2"}}));
  Client client({.use_proxy = false});
  auto r = client.send({.method = "POST",
                        .url = peer.url("/a/b?c=d"),
                        .headers = {{"X-Empty", ""}, {"X-Key", "v a l"}},
                        .body = "payload"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status(), 201);
  EXPECT_EQ(r->header("X-ONE"), "1");  // first value, any case
  EXPECT_EQ(read_all(*r), "hello");
  EXPECT_TRUE(r->finished());

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/a/b?c=d");
  EXPECT_EQ(q.body, "payload");
  EXPECT_EQ(q.header("accept"), "*/*");
  EXPECT_EQ(q.header("x-empty"), "");
  EXPECT_EQ(q.header("x-key"), "v a l");
  for (const char* absent :
       {"user-agent", "expect", "content-type", "accept-encoding", "authorization"})
    EXPECT_EQ(q.header_count(absent), 0u) << absent;
}

TEST(HttpClient, LargeUploadGoesWithoutWaitingForContinue) {
  FakeHttpPeer peer;  // never sends "100 Continue"
  peer.push(Reply::text(200, "OK", "got it"));
  Client client({.use_proxy = false});
  // 3 << 20 is 3145728 bytes; the peer never answers with 100 Continue, so the send must still
  // succeed, with no Expect header and with the whole body delivered.
  std::string big(3 << 20, 'w');
  auto r = client.send({.method = "POST",
                        .url = peer.url("/up"),
                        .headers = {{"Content-Type", "application/octet-stream"}},
                        .body = big});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_all(*r), "got it");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header_count("expect"), 0u);
  EXPECT_EQ(reqs[0].body.size(), big.size());
}

TEST(HttpClient, RefusesUnsafeRequestsBeforeAnyIo) {
  FakeHttpPeer peer;
  Client client({.use_proxy = false});
  struct {
    const char* name;
    Request request;
    Error::Kind kind;
  } cases[] = {
      {"crlf in value",
       {.url = peer.url("/"), .headers = {{"Authorization", "Bearer x\r\nX-Evil: y"}}},
       Error::Kind::Invalid},
      {"lf in value", {.url = peer.url("/"), .headers = {{"A", "x\ny"}}}, Error::Kind::Invalid},
      {"nul in value",
       {.url = peer.url("/"), .headers = {{"A", std::string("x\0y", 3)}}},
       Error::Kind::Invalid},
      {"del in value", {.url = peer.url("/"), .headers = {{"A", "x\x7fy"}}}, Error::Kind::Invalid},
      {"bad name", {.url = peer.url("/"), .headers = {{"A: b", "c"}}}, Error::Kind::Invalid},
      {"empty url", {.url = ""}, Error::Kind::Invalid},
  };
  // Each case must fail with its kind before any connection is made, which the zero count after
  // the loop checks. The message must not echo the header value, which is why the first case
  // plants Evil in it.
  for (auto& c : cases) {
    auto r = client.send(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message.find("Evil"), std::string::npos) << "value echoed: " << c.name;
  }
  EXPECT_EQ(peer.connections(), 0u);

  // Tabs are fine in a value.
  peer.push(Reply::text(200, "OK", ""));
  // A tab passes the header check, so this request reaches the reply queued above.
  auto ok = client.send({.url = peer.url("/"), .headers = {{"A", "x\ty"}}});
  EXPECT_TRUE(ok) << ok.error().message;
}

TEST(HttpClient, OnlyHttpAndHttps) {
  Client client({.use_proxy = false});
  for (const char* url :
       {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    // Schemes other than http and https fail as transport errors, not as invalid requests.
    auto r = client.send({.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, Error::Kind::Transport) << url;
  }
}

TEST(HttpClient, RedirectsOnlyWhenAsked) {
  FakeHttpPeer peer;
  Client client({.use_proxy = false});
  auto moved = [&] {
    return Reply::text(302, "Found", "moved", {{"Location", peer.url("/there")}});
  };
  peer.push(moved());
  auto r = client.send({.url = peer.url("/here")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(read_all(*r), "moved");

  peer.push(moved());
  peer.push(Reply::text(200, "OK", "arrived"));
  // With follow_redirects the client requests the Location URL, and the peer answers it with the
  // second queued reply.
  auto followed = client.send({.url = peer.url("/here"), .follow_redirects = true});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(read_all(*followed), "arrived");
  EXPECT_EQ(peer.requests().back().target, "/there");
}

TEST(HttpClient, TransportFailuresAndLimits) {
  Client client({.use_proxy = false});
  auto refused = client.send({.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Transport);
  EXPECT_FALSE(refused.error().message.empty());

  // The total limit covers the body as well.
  FakeHttpPeer peer;
  // The reply sends one chunk and then keeps the connection open, so only the 1500 ms total_limit
  // can end the second read.
  Reply hang;
  hang.chunks = {{"part"}};
  hang.end = Reply::End::Hang;
  peer.push(hang);
  auto r = client.send({.url = peer.url("/"), .total_limit = 1500ms});
  ASSERT_TRUE(r) << r.error().message;
  auto first = r->next_chunk();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "part");
  auto rest = r->next_chunk();
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind, Error::Kind::TimedOut);

  // A silent server is waited for without a limit of ours; the caller's stop ends the wait.
  Reply silent;
  // 20 s of silence before the status line outlasts the stopper's wait, so only the stop token can
  // end this send.
  silent.delay_before_status = 20s;
  peer.push(silent);
  std::stop_source stop;
  std::thread stopper([&] {
    // Two requests means the silent one has reached the peer, since the hanging request above was
    // the first; stopping only then tests a stop during the wait rather than before it.
    peer.wait_for_requests(2, 10s);
    stop.request_stop();
  });
  auto stopped = client.send({.url = peer.url("/silent")}, stop.get_token());
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Error::Kind::Stopped);
  EXPECT_TRUE(peer.wait_for_client_close(2, 10s)) << "the connection stayed open after the stop";
}

TEST(HttpClient, BodyEndsWithAnErrorWhenTheConnectionDrops) {
  FakeHttpPeer peer;
  Client client({.use_proxy = false});
  // Both framings promise more than the three bytes sent before the drop: 100 declared bytes, or
  // chunks with no last chunk. So the second read must report a transport error instead of a clean
  // end.
  for (Framing framing : {Framing::Chunked, Framing::ContentLength}) {
    Reply drop;
    drop.framing = framing;
    drop.declared_length = 100;
    drop.chunks = {{"abc"}};
    drop.end = Reply::End::Drop;
    peer.push(drop);
    auto r = client.send({.url = peer.url("/")});
    ASSERT_TRUE(r);
    auto first = r->next_chunk();
    ASSERT_TRUE(first && *first);
    auto second = r->next_chunk();
    ASSERT_FALSE(second) << "a cut body read as complete";
    EXPECT_EQ(second.error().kind, Error::Kind::Transport);
  }
}

TEST(HttpClient, LargeBodyArrivesWholeAndInOrder) {
  // Larger than the buffer at which an unread transfer is paused.
  std::string body;
  // Appending counters with commas until the text reaches 5 << 20, which is 5242880 bytes, gives a
  // body where any lost, repeated or reordered 100000-byte chunk changes the comparison.
  for (int i = 0; body.size() < (5 << 20); ++i) body += std::to_string(i) + ",";
  FakeHttpPeer peer;
  Reply big;
  for (std::size_t off = 0; off < body.size(); off += 100000)
    big.chunks.push_back({body.substr(off, 100000)});
  peer.push(big);
  Client client({.use_proxy = false});
  auto r = client.send({.url = peer.url("/big")});
  ASSERT_TRUE(r);
  std::this_thread::sleep_for(100ms);  // let the transfer fill and pause
  EXPECT_EQ(read_all(*r), body);
}

TEST(HttpClient, ReadToEndStopsAtItsLimit) {
  FakeHttpPeer peer;
  Client client({.use_proxy = false});
  peer.push(Reply::text(200, "OK", std::string(1000, 'x')));
  auto r = client.send({.url = peer.url("/")});
  ASSERT_TRUE(r);
  bool truncated = false;
  // A limit of 300 on a 1000-byte body returns the first 300 bytes and sets truncated.
  auto text = r->read_to_end(300, &truncated);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 300u);
  EXPECT_TRUE(truncated);

  // A body exactly as long as the limit is whole, so truncated is written back to false.
  peer.push(Reply::text(200, "OK", std::string(300, 'y')));
  auto exact = client.send({.url = peer.url("/")});
  ASSERT_TRUE(exact);
  auto all = exact->read_to_end(300, &truncated);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::string(300, 'y'));
  EXPECT_FALSE(truncated);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  FakeHttpPeer peer;
  peer.set_fallback(Reply::text(200, "OK", "same"));
  Client client({.use_proxy = false});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = client.send({.url = peer.url("/")});
        if (r && r->status() == 200 && r->read_to_end(100) == "same") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads of five sends each give 40 good replies. Eight threads hold at most eight
  // connections at once, so a higher count would mean a finished connection was not reused.
  EXPECT_EQ(good, 40);
  // Connections went back to the pool and were reused.
  EXPECT_LE(peer.connections(), 8u);
}

TEST(HttpClient, ReasonPhrases) {
  struct {
    std::uint16_t code;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {401, "401 Unauthorized"},
               {404, "404 Not Found"},
               {429, "429 Too Many Requests"},
               {500, "500 Internal Server Error"},
               {503, "503 Service Unavailable"},
               {504, "504 Gateway Timeout"},
               {299, "299 <unknown status code>"},
               {599, "599 <unknown status code>"}};
  // Codes missing from the table keep their number and read <unknown status code>, as 299 and 599
  // show.
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

TEST(HttpClient, SharedClientsAreSingletons) {
  // Each accessor returns the same pointer on every call, and the two are distinct clients with
  // their own options.
  EXPECT_EQ(remote_client(), remote_client());
  EXPECT_EQ(local_client(), local_client());
  EXPECT_NE(remote_client(), local_client());
  EXPECT_TRUE(remote_client()->options().use_proxy);
  EXPECT_FALSE(local_client()->options().use_proxy);
  EXPECT_EQ(local_client()->options().connect_limit, 5000ms);
  EXPECT_EQ(remote_client()->options().connect_limit, 5000ms);
}

}  // namespace
}  // namespace tolm::http

/*
 * Tests the Ollama helpers against a fake HTTP peer. ollama_root reduces a base URL to the server
 * root. ollama_pull streams newline-delimited JSON, turns valid progress lines into
 * "setup-progress" events and stops at an error line. ollama_autostart probes /api/tags, runs
 * "ollama serve" from a given search path when the probe fails, and probes again. The Autostart
 * fixture's responder reports the server as up only once the program has written its marker file.
 */
#include "provision/ollama.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "provision/setup_check.h"
#include "tests/support/http/fake_http.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace tolm::provision {
namespace {

namespace fs = std::filesystem;
using test::Chunk;
using test::FakeHttpPeer;
using test::Reply;

// Each piece is sent as a separate chunk, so a line can be split across chunk boundaries.
Reply ndjson(std::vector<std::string> pieces) {
  Reply r;
  for (auto& p : pieces) r.chunks.push_back(Chunk{std::move(p)});
  return r;
}

std::vector<std::string> payloads(const test::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) out.push_back(e.name + " " + e.payload);
  return out;
}

TEST(OllamaRoot, TrailingSlashesAndVersionSegmentsGo) {
  struct Case {
    const char* base;
    const char* root;
  } cases[] = {
      {"http://localhost:11434/v1", "http://localhost:11434"},
      {"http://localhost:11434/v1/", "http://localhost:11434"},
      {"http://localhost:11434", "http://localhost:11434"},
      {"http://h/v1/v1//", "http://h"},
      {"http://h/v1beta", "http://h/v1beta"},
      {"///", ""},
  };
  // Trailing slashes and whole "/v1" segments are removed repeatedly, so "/v1/v1//" goes entirely,
  // "/v1beta" is kept, and "///" leaves an empty root.
  for (const auto& c : cases) EXPECT_EQ(ollama_root(c.base), c.root) << c.base;
}

TEST(OllamaPull, ProgressLinesBecomeEventsOncePerPercent) {
  FakeHttpPeer peer;
  // Lines split across pieces; the last one lacks its line feed and is never read.
  peer.push(ndjson({R"({"status":"A"})"
                    "\n{\"status\":\"B\",\"total\":1000,\"comp",
                    "leted\":0}\n{\"status\":\"B\",\"total\":1000,\"completed\":5}\r\n"
                    "not json\n[1]\n{\"status\":\"B\",\"total\":1000,\"completed\":10}\n",
                    R"({"status":"B","total":1000,"completed":10})"
                    "\n"
                    R"({"status":"C","completed":5,"error":7})"
                    "\n"
                    R"({"status":"D"})"}));
  test::RecordingSink sink;
  auto pulled = ollama_pull(sink, peer.url("/v1/"), "m");
  ASSERT_TRUE(pulled) << pulled.error().display();
  // Of the B lines at 0, 5, 10 and 10 of 1000, only the first to reach 1% makes an event, and the
  // repeated 10 adds none. "not json" and "[1]" are skipped. C has no total and so gets a null
  // pct, and its non-string "error" does not end the pull. D never ends its line, so it is never
  // read.
  EXPECT_EQ(payloads(sink),
            (std::vector<std::string>{
                R"(setup-progress {"task":"ollama","pct":null,"msg":"Pulling m via Ollama"})",
                R"(setup-progress {"task":"ollama","pct":null,"msg":"Pulling m — A"})",
                R"(setup-progress {"task":"ollama","pct":1,"msg":"Pulling m — B"})",
                R"(setup-progress {"task":"ollama","pct":null,"msg":"Pulling m — C"})",
                R"(setup-progress {"task":"ollama","pct":100,"msg":"m ready"})",
            }));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/pull");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The model is sent under both "model" and "name", with streaming requested.
  EXPECT_EQ(requests[0].body, R"({"model":"m","name":"m","stream":true})");
}

TEST(OllamaPull, ServerErrorsEndThePull) {
  FakeHttpPeer peer;
  test::RecordingSink sink;
  peer.push(
      ndjson({"{\"status\":\"A\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n"
              "{\"status\":\"B\"}\n"}));
  auto pulled = ollama_pull(sink, peer.url(), "m");
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().display(), "ollama: pull model manifest: file does not exist");
  // The error line ends the pull with its text, so B is never reported.
  EXPECT_EQ(sink.events().size(), 2u);  // the opening line and A; nothing after the error

  peer.push(Reply::text(500, "Internal Server Error", "{}"));
  EXPECT_EQ(ollama_pull(sink, peer.url(), "m").error().display(),
            "ollama pull failed: HTTP 500 Internal Server Error");
  // Not an http(s) address: refused before any request.
  EXPECT_FALSE(ollama_pull(sink, "file:///etc", "m"));
  EXPECT_FALSE(ollama_pull(sink, "", "m"));
  EXPECT_EQ(peer.requests().size(), 2u);
}

// A progress line is a small object: a longer one, even valid JSON, is skipped like a line that is
// no object, and the lines after it still count. A stream that sends no more line feeds is held
// one capped line at a time.
TEST(OllamaPull, ALineLongerThanTheCapIsSkipped) {
  // Status lines of exactly the cap and one byte more.
  const std::size_t frame = std::string_view(R"({"status":""})").size();
  // frame is the 13 bytes of {"status":""}, so "longest" is exactly kPullLineMaxBytes bytes and
  // "overlong" is one byte more.
  const std::string longest_status(kPullLineMaxBytes - frame, 'a');
  const std::string longest = R"({"status":")" + longest_status + R"("})";
  const std::string overlong =
      R"({"status":")" + std::string(longest_status.size() + 1, 'b') + R"("})";
  FakeHttpPeer peer;
  peer.push(ndjson({overlong.substr(0, 1000), overlong.substr(1000) + "\n" + longest + "\n",
                    "{\"status\":\"C\"}\n", std::string(4 << 20, 'd')}));
  test::RecordingSink sink;
  auto pulled = ollama_pull(sink, peer.url(), "m");
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(payloads(sink),
            (std::vector<std::string>{
                R"(setup-progress {"task":"ollama","pct":null,"msg":"Pulling m via Ollama"})",
                R"(setup-progress {"task":"ollama","pct":null,"msg":"Pulling m — )" +
                    longest_status + R"("})",
                R"(setup-progress {"task":"ollama","pct":null,"msg":"Pulling m — C"})",
                R"(setup-progress {"task":"ollama","pct":100,"msg":"m ready"})",
            }));
}

// A stand-in server program that records how it was started.
fs::path write_stub(const fs::path& dir, const fs::path& marker) {
  fs::path stub = dir / "ollama";
  // Written aside and renamed, so a probe never sees the marker half written.
  test::write_file(stub, "#!/bin/sh\necho \"$@\" > '" + marker.string() + ".new' && mv '" +
                             marker.string() + ".new' '" + marker.string() + "'\n");
  ::chmod(stub.c_str(), 0755);
  return stub;
}

class Autostart : public ::testing::Test {
 protected:
  Autostart() {
    // Probes go to the fake peer, the program is looked up only in the temporary folder, and there
    // are 100 ms pauses between probes.
    options_.root = peer_.url();
    options_.search_path = bin_.path().string();
    options_.pause = std::chrono::milliseconds(100);
    // Down until the stub has run.
    peer_.set_responder([this](const test::RecordedRequest&) {
      return fs::exists(marker_) ? Reply::text(200, "OK", R"({"models":[]})")
                                 : Reply::text(503, "Service Unavailable", "");
    });
  }
  std::string run() {
    ::testing::internal::CaptureStderr();
    ollama_autostart(sink_, options_);
    return ::testing::internal::GetCapturedStderr();
  }

  test::TempDir bin_;
  fs::path marker_ = bin_.path() / "started";
  FakeHttpPeer peer_;
  test::RecordingSink sink_;
  AutostartOptions options_;
};

TEST_F(Autostart, StartsTheServerAndAnnouncesItOnce) {
  write_stub(bin_.path(), marker_);
  // The program was run with the single argument "serve", and one "ollama-ready" event with a null
  // payload is sent.
  EXPECT_EQ(run(), "tavik: ollama was not running — started `ollama serve`\n");
  EXPECT_EQ(payloads(sink_), (std::vector<std::string>{"ollama-ready null"}));
  EXPECT_EQ(paths::read_file(marker_), "serve\n");
  for (const auto& r : peer_.requests()) EXPECT_EQ(r.target, "/api/tags");

  // Already up at the next start: nothing at all.
  sink_.clear();
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(Autostart, MissingProgramIsOneLine) {
  // The first probe fails and the launch then fails, so one line is written and no later probe is
  // made.
  EXPECT_EQ(run(), "tavik: ollama not running and autostart failed: No such file or directory\n");
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(peer_.requests().size(), 1u);
}

TEST_F(Autostart, ServerThatNeverComesUpIsOneLine) {
  // This program exits without writing the marker, so the server never comes up.
  test::write_file(bin_.path() / "ollama", "#!/bin/sh\nexit 0\n");
  ::chmod((bin_.path() / "ollama").c_str(), 0755);
  options_.probes = 3;
  EXPECT_EQ(run(),
            "tavik: ollama was not running — started `ollama serve`\n"
            "tavik: started ollama but " +
                peer_.url() + " never came up\n");
  EXPECT_TRUE(sink_.events().empty());
  // One initial probe plus the three probes after the start gives 4 requests.
  EXPECT_EQ(peer_.requests().size(), 4u);
}

}  // namespace
}  // namespace tolm::provision

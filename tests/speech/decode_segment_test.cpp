/*
 * Checks decode_segment, which takes a SpeechSegment and returns a SegmentOutcome: an error, an
 * empty value for a dropped line, or a transcript with its times, finality and speaker. Partials
 * go as jobs to a decode worker. Finals go to the cloud transcriber in CloudSlot when one is set,
 * and fall back to a local final job when the cloud fails or is resting after a stall. The fixture
 * combines a fake whisper API, a RecordingWorker that logs job kinds, the cloud and prompt slots,
 * and a FakeHttpPeer; tests write the slots under their own mutexes.
 */
#include "speech/decode_segment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "speech/cloud_stt.h"
#include "tests/speech/fake_whisper.h"
#include "tests/support/http/fake_http.h"

namespace tolm::speech {
namespace {

using namespace std::chrono_literals;
using tolm::test::FakeHttpPeer;
using tolm::test::Reply;

// A decode worker that also notes the kind of every job it runs.
class RecordingWorker {
 public:
  // The thread notes each job's kind under the mutex before running the job, and ends when recv
  // yields nothing.
  RecordingWorker() {
    auto [tx, rx] = job_channel();
    jobs = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (auto j = rx.recv()) {
        {
          std::lock_guard lock(mu_);
          kinds_.push_back(j->kind);
        }
        j->job();
      }
    });
  }
  // stop runs before any member is destroyed, so the thread, which uses mu_ and kinds_, has
  // already ended.
  ~RecordingWorker() { stop(); }
  void stop() {
    // Replacing the sender with an empty one closes the channel so the thread's recv loop can end;
    // join then waits for that loop to finish.
    jobs = JobSender();
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy taken under the lock, so the caller never reads while the thread appends.
  std::vector<std::uint8_t> kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  JobSender jobs;

 private:
  std::mutex mu_;
  std::vector<std::uint8_t> kinds_;
  std::thread thread_;
};

class DecodeSegment : public testing::Test {
 protected:
  // Every local decode yields " local text", which the tests expect back trimmed; a cloud answer
  // is told apart by its own text.
  void SetUp() override { api.segments = {{" local text", 0.0f}}; }

  SegmentOutcome run(SpeechSegment seg, Speaker speaker = Speaker::Candidate) {
    return decode_segment(std::move(seg), ctx, worker.jobs, cloud, prompt, speaker);
  }
  // Installs a fresh transcriber under the slot's lock. It is aimed at the fixture's peer, or at
  // server when given, with the given request limit and rest after a stall.
  void use_cloud(std::chrono::milliseconds limit = 5s, FakeHttpPeer* server = nullptr,
                 std::chrono::milliseconds rest = kCloudRestAfterStall) {
    std::lock_guard lock(cloud.mu);
    cloud.cloud = std::make_shared<const CloudTranscriber>(
        "sk", "whisper-large-v3-turbo", (server ? server : &peer)->url("/v1/audio/transcriptions"),
        limit, rest);
  }
  static std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    // Values repeat every 1000 samples, from 0 to just under 0.5, so the first decoded sample
    // shows where a kept window began.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) / 2000.0f;
    return v;
  }

  // Members are destroyed in reverse order, so the worker is joined before ctx and api go. ctx is
  // built after api, which it uses.
  test::FakeWhisperApi api;
  WhisperContextHandle ctx = test::fake_context(api);
  RecordingWorker worker;
  CloudSlot cloud;
  PromptSlot prompt;
  FakeHttpPeer peer;
};

TEST_F(DecodeSegment, TimesAndThePartialCap) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::uint64_t start_ms;
    bool is_final;
    std::uint64_t end_ms;
    std::size_t decoded;  // samples handed to whisper (before the zero-fill)
  };
  // end_ms is start_ms plus the full length at 16 samples per ms, rounded down: 7999 samples give
  // 499, and 24000 samples starting at 1000 give 2500. A partial over 160000 samples, or 10 s,
  // keeps only its newest 160000, but its times still span all 160001, from 5000 to 15000. The
  // 7999-sample final is padded to 17600.
  const Case cases[] = {
      {"partial over the cap keeps its last 10 s", 160001, 5000, false, 15000, 160000},
      {"partial at the cap stays whole", 160000, 0, false, 10000, 160000},
      {"final is never cut", 240000, 0, true, 15000, 240000},
      {"end rounds down", 7999, 0, true, 499, 17600},
      {"24,000 samples from 1 s", 24000, 1000, true, 2500, 24000},
  };
  for (const auto& c : cases) {
    api.calls.clear();
    auto samples = ramp(c.samples);
    auto r = run({samples, c.start_ms, c.is_final});
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
    EXPECT_EQ((*r)->start_ms, c.start_ms) << c.name;
    EXPECT_EQ((*r)->end_ms, c.end_ms) << c.name;
    EXPECT_EQ((*r)->is_final, c.is_final) << c.name;
    EXPECT_EQ((*r)->speaker, Speaker::Candidate);
    EXPECT_EQ((*r)->text, "local text");
    auto calls = api.recorded();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    // Short audio is padded to 17600 samples before whisper sees it.
    ASSERT_EQ(calls[0].samples.size(), std::max<std::size_t>(c.decoded, 17600)) << c.name;
    // The kept samples are the newest ones.
    EXPECT_EQ(calls[0].samples[0], samples[c.samples >= c.decoded ? c.samples - c.decoded : 0])
        << c.name;
  }
}

TEST_F(DecodeSegment, NoSpeechThresholdAndFilters) {
  struct Case {
    const char* name;
    std::string text;
    float no_speech;
    std::string prompt;
    bool kept;
  };
  // A no_speech probability of 0.6 keeps the line and anything above drops it, while NaN never
  // drops it. A bracketed label is dropped, and so is text made of the prompt's key terms, but
  // only while that prompt is set.
  const Case cases[] = {
      {"probability 0.6 keeps", "we ship it", 0.6f, "", true},
      {"probability 0.61 drops", "we ship it", 0.61f, "", false},
      {"NaN keeps", "we ship it", std::numeric_limits<float>::quiet_NaN(), "", true},
      {"bracketed label", "[BLANK_AUDIO]", 0.0f, "", false},
      {"prompt echo", "load balancer cache queue", 0.0f,
       "Key terms: load balancer, cache, queue, shard.", false},
      {"same text without that prompt", "load balancer cache queue", 0.0f, "", true},
  };
  for (const auto& c : cases) {
    api.segments = {{c.text, c.no_speech}};
    {
      // The prompt slot is shared state, so it is written under its mutex.
      std::lock_guard lock(prompt.mu);
      prompt.text = c.prompt;
    }
    auto r = run({ramp(20000), 0, false});
    ASSERT_TRUE(r.has_value()) << c.name;
    // The outer value shows there was no error; the inner one is empty when the line was dropped.
    EXPECT_EQ(r->has_value(), c.kept) << c.name;
  }
}

TEST_F(DecodeSegment, LocalErrorPassesThrough) {
  // Code 8 fails the local decode, and its error reaches the caller unchanged.
  api.result = 8;
  auto r = run({ramp(20000), 0, true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "stt error: whisper decode: Failed to run the decoder.");
}

TEST_F(DecodeSegment, WorkerGoneMeansDecodeThreadUnavailable) {
  worker.stop();
  // A channel whose receiver is dropped at once stands for a worker that is gone.
  auto [tx, rx] = job_channel();
  { auto gone = std::move(rx); }
  auto r = decode_segment({ramp(20000), 0, true}, ctx, tx, cloud, prompt, Speaker::Candidate);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "stt error: decode thread unavailable");

  // A final still goes through the cloud.
  use_cloud();
  peer.push(Reply::text(200, "OK", R"({"text":" from the cloud "})"));
  // With a cloud set, the final never needs the worker, and the given speaker and the trimmed
  // cloud text come through.
  auto c = decode_segment({ramp(20000), 300, true}, ctx, tx, cloud, prompt, Speaker::Interviewer);
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->text, "from the cloud");
  EXPECT_EQ((*c)->speaker, Speaker::Interviewer);
}

TEST_F(DecodeSegment, PartialsNeverGoToTheCloud) {
  use_cloud();
  auto r = run({ramp(20000), 0, false});
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(peer.requests().empty());
  // Exactly one partial job ran, and the peer saw no request.
  EXPECT_EQ(worker.kinds(), std::vector<std::uint8_t>{kPartialJob});
}

TEST_F(DecodeSegment, FinalsGoToTheCloudWhole) {
  use_cloud();
  peer.push(Reply::text(200, "OK", R"({"text":"  "})"));
  peer.push(Reply::text(200, "OK", R"({"text":"Key terms"})"));
  peer.push(Reply::text(200, "OK", R"({"text":"a real answer"})"));
  {
    std::lock_guard lock(prompt.mu);
    prompt.text = "Key terms: cache.";
  }
  // A whitespace-only answer and an answer echoing the prompt both drop the line without a local
  // retry. The 240000-sample final, past the 10 s partial cap, is sent whole.
  auto blank = run({ramp(240000), 0, true});
  auto echo = run({ramp(16000), 0, true});
  auto real = run({ramp(16000), 0, true});
  ASSERT_TRUE(blank.has_value() && echo.has_value() && real.has_value());
  EXPECT_FALSE(blank->has_value());
  EXPECT_FALSE(echo->has_value());
  ASSERT_TRUE(real->has_value());
  EXPECT_EQ((*real)->text, "a real answer");
  EXPECT_TRUE(worker.kinds().empty());  // no local decode for any of them
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The first request body holds the WAV image of all 240000 samples.
  EXPECT_NE(reqs[0].body.find(wav_image(ramp(240000))), std::string::npos);
}

TEST_F(DecodeSegment, CloudFailureLogsOnceAndFallsBackToOneFinalJob) {
  use_cloud();
  peer.push(Reply::text(401, "Unauthorized", R"({"error":"bad key"})"));
  // Standard error is captured so the single log line can be checked exactly.
  test::StderrCapture err;
  auto r = run({ramp(20000), 0, true});
  std::string lines = err.text();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->text, "local text");
  EXPECT_EQ(lines,
            "tavik stt: cloud final failed, local fallback: stt error: cloud stt 401 Unauthorized: "
            "{\"error\":\"bad key\"}\n");
  // The fallback is a single local job of the final kind.
  EXPECT_EQ(worker.kinds(), std::vector<std::uint8_t>{kFinalJob});
}

TEST_F(DecodeSegment, StalledCloudFallsBackAfterTheLimit) {
  use_cloud(300ms);
  Reply stall;
  stall.delay_before_status = 5s;
  peer.push(stall);
  test::StderrCapture err;
  auto r = run({ramp(20000), 0, true});
  std::string lines = err.text();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->text, "local text");
  // Only the prefix of the logged request error is checked.
  EXPECT_NE(
      lines.find("tavik stt: cloud final failed, local fallback: stt error: cloud stt request: "),
      std::string::npos)
      << lines;
  EXPECT_EQ(worker.kinds(), std::vector<std::uint8_t>{kFinalJob});
}

// A stalled endpoint would hold every following line for the whole limit: after a stall the
// finals go straight to the device for a while. An endpoint that answers, even with an error,
// is asked again for the next final.
TEST_F(DecodeSegment, AfterAStallTheCloudIsLeftAloneForAWhile) {
  Reply stall;
  stall.delay_before_status = 5s;
  struct Case {
    const char* name;
    Reply first;
    std::chrono::milliseconds rest;
    std::string second_text;
    std::size_t requests;
    std::vector<std::string> logged;
  };
  // With a 60 s rest, the second final skips the cloud and the peer sees one request. With no
  // rest, the second final asks the cloud again and logs that it is trying. A 503 answers quickly
  // and so counts as no stall: the second final still asks the cloud, and nothing about being
  // unreachable is logged.
  const Case cases[] = {
      {"stalled: resting",
       stall,
       60s,
       "local text",
       1,
       {"cloud transcription unreachable; the device transcribes for 60 s"}},
      {"stalled: the rest is over",
       stall,
       0ms,
       "cloud text",
       2,
       {"cloud transcription unreachable", "trying cloud transcription again"}},
      {"an error status",
       Reply::text(503, "Service Unavailable", "busy"),
       60s,
       "cloud text",
       2,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps the request counts apart. Its fallback reply answers every
    // request after the pushed first one.
    FakeHttpPeer server;
    server.push(c.first);
    server.set_fallback(Reply::text(200, "OK", R"({"text":"cloud text"})"));
    // The 300 ms limit is far below the 5 s stall.
    use_cloud(300ms, &server, c.rest);
    test::StderrCapture err;
    auto first = run({ramp(20000), 0, true}, Speaker::Interviewer);
    auto second = run({ramp(20000), 2000, true}, Speaker::Interviewer);
    const std::string lines = err.text();
    ASSERT_TRUE(first.has_value() && first->has_value());
    // The first final falls back to the local decode in every case.
    EXPECT_EQ((*first)->text, "local text");
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->text, c.second_text);
    EXPECT_EQ(server.requests().size(), c.requests);
    for (const auto& l : c.logged) EXPECT_NE(lines.find(l), std::string::npos) << lines;
    if (c.logged.empty()) {
      EXPECT_EQ(lines.find("unreachable"), std::string::npos) << lines;
    }
  }
}

TEST_F(DecodeSegment, ClearingTheSlotLetsARequestInFlightFinish) {
  use_cloud();
  Reply slow = Reply::text(200, "OK", R"({"text":"finished anyway"})");
  slow.delay_before_status = 300ms;
  peer.push(slow);
  SegmentOutcome first;
  // The decode runs on its own thread, so the slot can be cleared while its request waits out the
  // peer's 300 ms delay.
  std::thread t([&] { first = run({ramp(16000), 0, true}); });
  ASSERT_TRUE(peer.wait_for_requests(1, 5s));
  {
    std::lock_guard lock(cloud.mu);
    // Resetting the slot drops only the slot's pointer; the request in flight keeps running and
    // its answer is used.
    cloud.cloud.reset();
  }
  t.join();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->text, "finished anyway");
  // With the slot empty, the next final goes to the local decode, and the peer saw one request in
  // all.
  auto next = run({ramp(16000), 0, true});
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->text, "local text");
  EXPECT_EQ(peer.requests().size(), 1u);
}

}  // namespace
}  // namespace tolm::speech

/*
 * Tests the transcription stream end to end, with a real decode worker thread and the fake whisper
 * API. Audio is written to a WAV file and read back in 1600-sample chunks. The stream then splits
 * it by loudness into partial and final utterances, decodes them and yields items with times and a
 * speaker. WavChunkSource plays a file either live, where try_next always reports pending so each
 * chunk comes from a waiting next, or as a backlog where everything is ready at once and the
 * stream thins the batch. The Stream fixture starts the worker and the engine in SetUp and stops
 * them in TearDown.
 */
#include "speech/transcription_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "speech/cloud_stt.h"
#include "tests/speech/fake_whisper.h"
#include "tests/support/temp_dir.h"

namespace tolm::speech {
namespace {

// Chunks of 1,600 samples read from a 16 kHz mono 16-bit WAV file. Live: every chunk needs a
// wait, as when decoding keeps up. Backlog: everything is ready at once, as after a stall.
class WavChunkSource final : public ChunkSource {
 public:
  enum class Mode { Live, Backlog };
  // The first 44 bytes, the header, are skipped; the rest is read as little-endian 16-bit samples
  // scaled by 1/32768, and an odd trailing byte is ignored.
  WavChunkSource(const std::filesystem::path& wav, Mode mode, std::size_t chunk = kChunkSamples)
      : mode_(mode), chunk_(chunk) {
    std::ifstream in(wav, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
      auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8));
      samples_.push_back(static_cast<float>(v) / 32768.0f);
    }
  }
  // next neither waits nor looks at the stop token; it hands out the next chunk, or null at the
  // end.
  std::optional<AudioChunk> next(std::stop_token) override { return take(); }
  Poll try_next() override {
    // End of data is checked first, so both modes report Ended once the file is used up. Live
    // never reports Ready, which leaves every chunk to next.
    if (pos_ >= samples_.size()) return {State::Ended, std::nullopt};
    if (mode_ == Mode::Live) return {State::Pending, std::nullopt};
    return {State::Ready, take()};
  }
  SizeHint size_hint() const override { return {}; }

 private:
  std::optional<AudioChunk> take() {
    if (pos_ >= samples_.size()) return std::nullopt;
    // The final chunk is shorter when the sample count is not a multiple of chunk_.
    std::size_t n = std::min(chunk_, samples_.size() - pos_);
    AudioChunk c;
    c.samples.assign(samples_.begin() + static_cast<std::ptrdiff_t>(pos_),
                     samples_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return c;
  }
  Mode mode_;
  std::size_t chunk_;
  std::vector<float> samples_;
  std::size_t pos_ = 0;
};

// Audio in 100 ms chunks: 'q' quiet, 'L' loud (a 440 Hz tone well above the threshold).
std::vector<float> audio(std::string_view pattern, std::size_t last_chunk = kChunkSamples) {
  std::vector<float> out;
  for (std::size_t c = 0; c < pattern.size(); ++c) {
    // Only the last chunk can be cut short, for tests of how much trailing speech is enough.
    std::size_t n = c + 1 == pattern.size() ? last_chunk : kChunkSamples;
    for (std::size_t i = 0; i < n; ++i) {
      // Time counts over all output so far, which keeps the tone continuous across chunks.
      float t = static_cast<float>(out.size()) / 16000.0f;
      // Quiet chunks are exact zeros, and loud ones swing to an amplitude of 0.3.
      out.push_back(pattern[c] == 'L' ? 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * t) : 0.0f);
    }
  }
  return out;
}

// F or P followed by the start time, so a final starting at 2 reads F2.
std::string seg_name(const SpeechSegment& s) {
  return (s.is_final ? "F" : "P") + std::to_string(s.start_ms);
}

// The candidate keeps every final, plus the newest partial when it follows the last final; the
// interviewer keeps the newest final.
TEST(ThinBatch, KeepsTheNewestPartialAndTheInterviewersNewestFinal) {
  // The id goes into start_ms, which is what seg_name prints.
  auto seg = [](bool final, std::uint64_t id) { return SpeechSegment{{}, id, final}; };
  struct Case {
    const char* name;
    std::vector<SpeechSegment> batch;
    std::vector<std::string> candidate;
    std::vector<std::string> interviewer;  // partials the stream skips are left out here
  };
  const Case cases[] = {
      {"P1 F1 P2", {seg(false, 1), seg(true, 2), seg(false, 3)}, {"F2", "P3"}, {"F2"}},
      {"P1 P2 F1", {seg(false, 1), seg(false, 2), seg(true, 3)}, {"F3"}, {"F3"}},
      {"F1 F2", {seg(true, 1), seg(true, 2)}, {"F1", "F2"}, {"F2"}},
      {"P1 P2", {seg(false, 1), seg(false, 2)}, {"P2"}, {}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    for (Speaker who : {Speaker::Candidate, Speaker::Interviewer}) {
      // Each speaker thins its own copy of the batch.
      auto batch = c.batch;
      thin_batch(batch, who);
      std::vector<std::string> got;
      for (const auto& s : batch) {
        if (who == Speaker::Interviewer && !s.is_final) continue;  // released undecoded
        got.push_back(seg_name(s));
      }
      EXPECT_EQ(got, who == Speaker::Candidate ? c.candidate : c.interviewer)
          << c.name << " " << speaker_name(who);
    }
  }
}

class Stream : public testing::Test {
 protected:
  void SetUp() override {
    // Every decode answers with this one segment, and the stream trims its leading space.
    api.segments = {{" hello there", 0.0f}};
    auto [tx, rx] = job_channel();
    // The worker owns the job receiver, and the engine gets the sender and a context loaded
    // through the fake.
    worker_ = std::thread(stt_decode_worker, std::move(rx));
    engine = std::make_shared<SttEngine>(std::move(tx), test::fake_context(api));
  }
  void TearDown() override {
    // The engine is released before the worker is joined.
    engine.reset();
    worker_.join();
  }

  std::vector<StreamItem> drain(const std::vector<float>& samples, Speaker who,
                                WavChunkSource::Mode mode, std::size_t chunk = kChunkSamples) {
    // Each call rewrites the same file in the fixture's temporary directory.
    auto wav = dir.path() / "audio.wav";
    tolm::test::write_file(wav, wav_image(samples));
    TranscriptionStream stream(std::make_unique<WavChunkSource>(wav, mode, chunk), engine->parts(),
                               who);
    std::vector<StreamItem> items;
    // The guard caps a run at 100 items, so a stream that never ends fails the checks below
    // instead of looping forever.
    for (int guard = 0; guard < 100; ++guard) {
      auto item = stream.next();
      if (!item) break;
      items.push_back(std::move(*item));
    }
    EXPECT_TRUE(stream.ended());
    EXPECT_EQ(stream.size_hint(), (SizeHint{0, 0}));
    EXPECT_FALSE(stream.next().has_value());  // stays ended
    return items;
  }

  static std::vector<std::string> describe(const std::vector<StreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
      if (!i) {
        out.push_back(i.error().display());
        continue;
      }
      out.push_back(std::string(i->is_final ? "F " : "P ") + std::to_string(i->start_ms) + "-" +
                    std::to_string(i->end_ms) + " " + std::string(speaker_name(i->speaker)));
    }
    return out;
  }

  test::FakeWhisperApi api;
  std::shared_ptr<SttEngine> engine;
  tolm::test::TempDir dir;

 private:
  std::thread worker_;
};

// 2 quiet, 25 loud, 6 quiet chunks: partials after 12 and 24 loud chunks, a final after 5 quiet.
const std::string kUtterance = "qq" + std::string(25, 'L') + "qqqqqq";

TEST_F(Stream, LiveCandidateGetsPartialsAndTheFinal) {
  auto items = drain(audio(kUtterance), Speaker::Candidate, WavChunkSource::Mode::Live);
  EXPECT_EQ(describe(items),
            (std::vector<std::string>{"P 200-1600 Candidate", "P 200-2800 Candidate",
                                      "F 200-3400 Candidate"}));
  ASSERT_TRUE(items[0].has_value());
  // The scripted text arrives with its leading space trimmed.
  EXPECT_EQ(items[0]->text, "hello there");
  // Each decoded partial and the final record one latency.
  EXPECT_EQ(engine->partial_latencies().size(), 2u);
  EXPECT_EQ(engine->final_latencies().size(), 1u);
}

TEST_F(Stream, LiveInterviewerDecodesFinalsOnly) {
  auto items = drain(audio(kUtterance), Speaker::Interviewer, WavChunkSource::Mode::Live);
  EXPECT_EQ(describe(items), (std::vector<std::string>{"F 200-3400 Interviewer"}));
  // Partials are never decoded for the interviewer, so whisper sees a single call.
  EXPECT_EQ(api.recorded().size(), 1u);
  EXPECT_TRUE(engine->partial_latencies().empty());
  EXPECT_EQ(engine->final_latencies().size(), 1u);
}

TEST_F(Stream, BacklogIsThinnedAfterAStall) {
  // Two utterances ready at once: the candidate decodes both finals, the interviewer the newest.
  // The second opens after one quiet chunk of pre-roll.
  const std::string two = kUtterance + std::string(20, 'L') + "qqqqq";
  auto cand = drain(audio(two), Speaker::Candidate, WavChunkSource::Mode::Backlog);
  EXPECT_EQ(describe(cand),
            (std::vector<std::string>{"F 200-3400 Candidate", "F 3300-5900 Candidate"}));
  auto intv = drain(audio(two), Speaker::Interviewer, WavChunkSource::Mode::Backlog);
  // The interviewer thins the same backlog down to its newest final.
  EXPECT_EQ(describe(intv), (std::vector<std::string>{"F 3300-5900 Interviewer"}));
  // The fake is shared by both drains: two candidate finals and one interviewer final.
  EXPECT_EQ(api.recorded().size(), 3u);
}

TEST_F(Stream, EndOfSourceClosesTheOpenUtterance) {
  struct Case {
    const char* name;
    std::string pattern;
    std::size_t last_chunk;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"4,800 samples beyond the pre-roll", "qqLLL", 1600, {"F 200-700 Candidate"}},
      {"4,799 samples", "qqLLL", 1599, {}},
  };
  // One sample short of 4,800 past the pre-roll is too little to decode, so the second case yields
  // nothing.
  for (const auto& c : cases) {
    auto items = drain(audio(c.pattern, c.last_chunk), Speaker::Candidate,
                       WavChunkSource::Mode::Live, kChunkSamples);
    EXPECT_EQ(describe(items), c.items) << c.name;
  }
  // The end-step decode records no latency.
  EXPECT_TRUE(engine->final_latencies().empty());
}

// A stop soon after the last words: the capture still runs, its queue holds the end of the
// sentence, and the segmenter has not yet heard the pause that would close it.
TEST_F(Stream, FinishingTakesWhatTheCaptureHoldsAndClosesTheOpenUtterance) {
  struct Case {
    const char* name;
    std::string pattern;
    Speaker who;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"one open sentence",
       "qq" + std::string(10, 'L'),
       Speaker::Interviewer,
       {"F 200-1400 Interviewer"}},
      {"a finished line, then an open one",
       kUtterance + std::string(8, 'L'),
       Speaker::Interviewer,
       {"F 200-3400 Interviewer", "F 3300-4200 Interviewer"}},
      {"too little speech to decode", "qqLL", Speaker::Candidate, {}},
  };
  for (const auto& c : cases) {
    // Every chunk is queued before the stream starts, as a capture that ran ahead would leave it.
    auto queue = ChunkQueue::make();
    const auto samples = audio(c.pattern);
    for (std::size_t i = 0; i < samples.size(); i += kChunkSamples) {
      AudioChunk chunk;
      chunk.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(i),
                           samples.begin() + static_cast<std::ptrdiff_t>(i + kChunkSamples));
      // try_send must succeed, so the default room has to hold every chunk of each pattern.
      ASSERT_TRUE(queue.sender.try_send(std::move(chunk)));
    }
    TranscriptionStream stream(std::make_unique<ChunkStream>(std::move(queue.stream)),
                               engine->parts(), c.who);
    std::stop_source finish;
    // The stop is requested before the first next, so the stream drains what the queue holds,
    // closes the open utterance and ends without waiting.
    finish.request_stop();
    std::vector<StreamItem> items;
    for (int guard = 0; guard < 10; ++guard) {
      auto item = stream.next({}, finish.get_token());
      if (!item) break;
      items.push_back(std::move(*item));
    }
    EXPECT_EQ(describe(items), c.items) << c.name;
    EXPECT_TRUE(stream.ended()) << c.name;
    EXPECT_FALSE(queue.sender.is_open()) << c.name << ": the capture was not released";
  }
}

TEST_F(Stream, ADecodeErrorIsYieldedOnceAndDecodingGoesOn) {
  int n = 0;
  // The hook runs before the fake answers, so setting result here fails only the first decode, the
  // first partial.
  api.on_decode = [&](const std::vector<float>&) { api.result = ++n == 1 ? 7 : 0; };
  auto items = drain(audio(kUtterance), Speaker::Candidate, WavChunkSource::Mode::Live);
  EXPECT_EQ(describe(items),
            (std::vector<std::string>{"stt error: whisper decode: Failed to run the encoder.",
                                      "P 200-2800 Candidate", "F 200-3400 Candidate"}));
  EXPECT_EQ(engine->partial_latencies().size(), 2u);  // the failed decode is recorded too
}

TEST_F(Stream, DroppedTextsYieldNothingButAreTimed) {
  api.segments = {{"[MUSIC]", 0.0f}};
  auto items = drain(audio(kUtterance), Speaker::Candidate, WavChunkSource::Mode::Live);
  // The text is non-speech, so every decode is dropped, yet each one is still timed.
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(engine->partial_latencies().size(), 2u);
  EXPECT_EQ(engine->final_latencies().size(), 1u);
}

}  // namespace
}  // namespace tolm::speech

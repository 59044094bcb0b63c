/*
 * Tests the source adaptors, which wrap a ChunkSource and pass each chunk through unchanged.
 * ActivitySource also sends speech-activity events to a sink from the level and length of the
 * audio. MicGateSource swaps a chunk for silence unless one of two flags is set. capture_pair_task
 * starts both captures in a fixed order. Every adaptor test reads from a scripted queue that
 * already holds all its chunks and then ends, so the same chunks can be checked by blocking next()
 * and by polling try_next().
 */
#include "session/adaptors.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/recording_sink.h"

namespace tolm::session {
namespace {

using speech::AudioChunk;
using speech::ChunkQueue;
using speech::ChunkSource;
using test::RecordedEvent;

// Every sample has the same value, so the chunk's level is that value whichever measure is used.
// The default 1600 samples at 16000 Hz is 100 ms of audio.
AudioChunk chunk(float level, std::size_t samples = 1600, std::uint32_t rate = 16000) {
  return {std::vector<float>(samples, level), rate};
}
const AudioChunk kLoud = chunk(0.5f);
const AudioChunk kQuiet = chunk(0.001f);

// A source that gives `chunks` and then ends.
std::unique_ptr<ChunkSource> scripted(const std::vector<AudioChunk>& chunks) {
  // One more slot than there are chunks, so every try_send below fits and an empty script still
  // gets a queue of size one. The sender is destroyed on return, so the stream ends once its
  // chunks are read.
  auto q = ChunkQueue::make(chunks.size() + 1);
  for (const auto& c : chunks) EXPECT_TRUE(q.sender.try_send(c));
  return std::make_unique<speech::ChunkStream>(std::move(q.stream));
}

// The payload is built as exact text, so the key order and the number format are part of what the
// tests compare. The target is always the empty string.
RecordedEvent activity(bool active, std::uint64_t ts_ms) {
  return {"speech-activity", "",
          std::string("{\"active\":") + (active ? "true" : "false") +
              ",\"ts_ms\":" + std::to_string(ts_ms) + "}"};
}

// Pulls every chunk through the adaptor, by waiting or by polling, and checks each comes out
// as it went in.
void drain(ChunkSource& source, const std::vector<AudioChunk>& in, bool poll) {
  std::size_t i = 0;
  while (true) {
    std::optional<AudioChunk> c;
    if (poll) {
      auto p = source.try_next();
      if (p.state == ChunkSource::State::Ended) break;
      // Every chunk is queued before reading starts and the sender is already gone, so a poll can
      // only give a chunk or the end, never Pending.
      ASSERT_EQ(p.state, ChunkSource::State::Ready);
      c = std::move(p.chunk);
    } else {
      c = source.next();
      if (!c) break;
    }
    // Checked before in[i] is read, so an adaptor that makes up extra chunks fails here instead of
    // reading past the end.
    ASSERT_LT(i, in.size());
    EXPECT_EQ(c->samples, in[i].samples) << "chunk " << i;
    EXPECT_EQ(c->sample_rate, in[i].sample_rate) << "chunk " << i;
    ++i;
  }
  EXPECT_EQ(i, in.size());
}

// `what` names the case in the trace, `chunks` is the scripted input and `events` is what the sink
// must hold at the end, in order.
struct ActivityCase {
  const char* what;
  std::vector<AudioChunk> chunks;
  std::vector<RecordedEvent> events;
};

TEST(ActivitySource, SendsStartAndStopOfTheInterviewersSpeech) {
  // Timestamps are audio time at the end of a chunk, not wall time: with 100 ms chunks, loud then
  // three quiet gives a start at 100 and a stop at 400. The stop comes once 300 ms have passed
  // since the last loud chunk. An empty chunk adds no time. The threshold 0.01 counts as loud. A
  // rate of 0 is read as 1, so 2 samples last 2000 ms. At 8000 Hz, 800 samples are 100 ms and 1200
  // samples are 150 ms, so the quiet reaches 300 ms at 400.
  const ActivityCase cases[] = {
      {"first chunk loud", {kLoud}, {activity(true, 100)}},
      {"second chunk loud", {kQuiet, kLoud}, {activity(true, 200)}},
      {"quiet while inactive sends nothing", {kQuiet, kQuiet, kQuiet, kQuiet}, {}},
      {"200 ms of quiet is not enough", {kLoud, kQuiet, kQuiet}, {activity(true, 100)}},
      {"300 ms of quiet ends the speech",
       {kLoud, kQuiet, kQuiet, kQuiet, kQuiet},
       {activity(true, 100), activity(false, 400)}},
      {"a loud chunk restarts the count",
       {kLoud, kQuiet, kQuiet, kLoud, kQuiet, kQuiet, kQuiet},
       {activity(true, 100), activity(false, 700)}},
      {"speaking again after the stop",
       {kLoud, kQuiet, kQuiet, kQuiet, kLoud},
       {activity(true, 100), activity(false, 400), activity(true, 500)}},
      {"an empty chunk changes nothing",
       {kLoud, chunk(0.5f, 0), kQuiet, chunk(0.0f, 0), kQuiet, kQuiet},
       {activity(true, 100), activity(false, 400)}},
      {"exactly 0.01 is loud", {chunk(0.01f, 1, 10)}, {activity(true, 100)}},
      {"just below 0.01 is quiet", {chunk(0.0099f, 1, 10)}, {}},
      {"a rate of 0 counts as 1", {chunk(0.5f, 2, 0)}, {activity(true, 2000)}},
      {"the hold follows the chunk's rate",
       {chunk(0.5f, 800, 8000), chunk(0.0f, 1200, 8000), chunk(0.0f, 1200, 8000)},
       {activity(true, 100), activity(false, 400)}},
  };
  // Both read paths must drive the same detector, so each case runs once by waiting and once by
  // polling.
  for (bool poll : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (poll ? " (polled)" : ""));
      test::RecordingSink sink;
      ActivitySource source(scripted(c.chunks), sink);
      drain(source, c.chunks, poll);
      EXPECT_EQ(sink.events(), c.events);
    }
  }
}

TEST(ActivitySource, EndsWithoutAnEventWhileActiveAndPassesTheSizeHint) {
  test::RecordingSink sink;
  auto q = ChunkQueue::make();
  ASSERT_TRUE(q.sender.try_send(kLoud));
  ActivitySource source(std::make_unique<speech::ChunkStream>(std::move(q.stream)), sink);
  // The hint is passed through from the inner stream: one chunk is queued and there is no upper
  // bound while the sender is alive.
  EXPECT_EQ(source.size_hint(), (speech::SizeHint{1, std::nullopt}));
  EXPECT_EQ(source.try_next().state, ChunkSource::State::Ready);
  // The queue is empty but its sender is still held, so the poll reports Pending rather than
  // Ended.
  EXPECT_EQ(source.try_next().state, ChunkSource::State::Pending);
  q.sender = {};
  EXPECT_EQ(source.next(), std::nullopt);
  // Closing the stream mid-speech leaves the detector active and sends no closing stop event.
  EXPECT_TRUE(source.active());
  EXPECT_EQ(sink.events(), std::vector{activity(true, 100)});
}

TEST(MicGateSource, SilencesTheMicrophoneUnlessOpenOrPushToTalkIsHeld) {
  struct Case {
    bool open, held, passes;
  };
  // The chunk passes when either flag is set and is silenced only when both are clear.
  const Case cases[] = {
      {false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "open " << c.open << ", held " << c.held);
    const AudioChunk in = chunk(0.3f, 1600, 16000);
    MicGateSource gate(scripted({in, in}), make_flag(c.open), make_flag(c.held));
    for (int i = 0; i < 2; ++i) {
      auto out = i == 0 ? gate.next() : gate.try_next().chunk;
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->sample_rate, 16000u);
      // A silenced chunk keeps its length and rate, and every sample becomes zero.
      EXPECT_EQ(out->samples, c.passes ? in.samples : std::vector<float>(1600, 0.0f));
    }
    EXPECT_EQ(gate.next(), std::nullopt);
  }
}

TEST(MicGateSource, ReadsTheFlagsForEachChunk) {
  auto open = make_flag(false);
  const AudioChunk in = chunk(0.3f);
  MicGateSource gate(scripted({in, in, in}), open, make_flag(false));
  EXPECT_EQ(gate.next()->samples, std::vector<float>(1600, 0.0f));
  // The flag changes between chunks, and the next chunk follows it, so the gate reads the flag for
  // each chunk and not once at the start.
  open->store(true);
  EXPECT_EQ(gate.next()->samples, in.samples);
  open->store(false);
  EXPECT_EQ(gate.next()->samples, std::vector<float>(1600, 0.0f));
}

TEST(CapturePair, StartsTheMicrophoneThenLoopbackEvenWhenTheFirstFails) {
  // The loopback capture must still be tried, and in second place, when the microphone fails.
  for (bool mic_fails : {false, true}) {
    std::vector<std::string> log;
    auto entries =
        capture_pair_task([&](bool microphone) -> std::expected<speech::ChunkStream, AppError> {
          log.push_back(microphone ? "microphone" : "loopback");
          if (microphone && mic_fails)
            return std::unexpected(AppError::message("no default microphone"));
          return ChunkQueue::make().stream;
        });
    EXPECT_EQ(log, (std::vector<std::string>{"microphone", "loopback"}));
    // Entry 0 is the microphone, as Candidate; entry 1 is the loopback, as Interviewer. A failure
    // is kept as that entry's error, not dropped.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].speaker, speech::Speaker::Candidate);
    EXPECT_EQ(entries[1].speaker, speech::Speaker::Interviewer);
    EXPECT_EQ(entries[0].result.has_value(), !mic_fails);
    EXPECT_TRUE(entries[1].result.has_value());
  }
}

}  // namespace
}  // namespace tolm::session

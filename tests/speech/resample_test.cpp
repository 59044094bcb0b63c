/*
 * Tests conversion of captured audio to 16 kHz mono. Each frame is averaged across channels, and
 * output is read by linear interpolation at a fractional position kept between calls. The newest
 * sample is held back as the carry, and output collects in pending until 1600 samples make a chunk
 * for a bounded queue. Rig joins a ResampleState to a ChunkQueue, so a test can drain what was
 * sent and inspect pending, carry and position.
 */
#include "speech/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tolm::speech {
namespace {

// A resampler whose chunks land in a queue the test reads.
struct Rig {
  // queue is declared before state, so it is built first and state can take its sender.
  explicit Rig(double rate, unsigned channels, std::size_t room = kChunkQueueRoom)
      : queue(ChunkQueue::make(room)), state(rate, channels, std::move(queue.sender)) {}

  std::vector<AudioChunk> drain() {
    std::vector<AudioChunk> out;
    while (true) {
      auto poll = queue.stream.try_next();
      if (poll.state != ChunkSource::State::Ready) return out;
      out.push_back(std::move(*poll.chunk));
    }
  }
  // Every sample sent so far, followed by what is still pending.
  std::vector<float> all_output() {
    std::vector<float> out;
    for (auto& c : drain()) out.insert(out.end(), c.samples.begin(), c.samples.end());
    out.insert(out.end(), state.pending.begin(), state.pending.end());
    return out;
  }

  ChunkQueue queue;
  ResampleState state;
};

TEST(Resample, StereoAt48kHzTakesEveryThirdFrameMeanIntoOneChunk) {
  // 48000 / 16000 = 3 frames per output sample, and the position starts at 0, so output k reads
  // frame 3k exactly and 4800 frames fill one chunk of 1600.
  Rig rig(48000, 2);
  std::vector<float> in(4800 * 2);
  for (std::size_t f = 0; f < 4800; ++f) {
    in[2 * f] = static_cast<float>(f % 97) / 97.0f;
    in[2 * f + 1] = -static_cast<float>(f % 13) / 26.0f;
  }
  resample_to_16k(rig.state, in);

  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].sample_rate, 16000u);
  ASSERT_EQ(chunks[0].samples.size(), 1600u);
  for (std::size_t k = 0; k < 1600; ++k) {
    const std::size_t f = 3 * k;
    // Exact equality holds because every read lands on a whole frame, so no neighbour is mixed in.
    ASSERT_EQ(chunks[0].samples[k], (in[2 * f] + in[2 * f + 1]) / 2.0f) << k;
  }
  EXPECT_TRUE(rig.state.pending.empty());
  ASSERT_TRUE(rig.state.carry.has_value());
  EXPECT_EQ(*rig.state.carry, (in[2 * 4799] + in[2 * 4799 + 1]) / 2.0f);
  // The next read, frame 4800, is one past the carried frame 4799, hence position 1.0.
  EXPECT_EQ(rig.state.position, 1.0);
}

TEST(Resample, MonoAt44k1HzRunsOnSeamlesslyAcrossCallbacks) {
  // 44100 / 16000 = 2.75625 input frames per output sample, so the 4410 frames of ten calls give
  // 1600 outputs.
  Rig rig(44100, 1);
  // A ramp: linear interpolation reproduces it, so every output sample shows where it was read.
  const float scale = 1.0f / 4410.0f;
  for (int call = 0; call < 10; ++call) {
    std::vector<float> in(441);
    for (std::size_t j = 0; j < in.size(); ++j)
      in[j] = static_cast<float>(call * 441 + static_cast<int>(j)) * scale;
    resample_to_16k(rig.state, in);
  }
  auto out = rig.all_output();
  ASSERT_EQ(out.size(), 1600u);
  for (std::size_t k = 0; k < out.size(); ++k)
    ASSERT_NEAR(out[k], static_cast<double>(k) * 2.75625 * scale, 1e-5) << k;
  // Output 1600 would read frame 4410, one past the carried frame 4409.
  EXPECT_NEAR(rig.state.position, 1.0, 1e-9);
}

TEST(Resample, At16kHzPassesSamplesThroughHoldingBackTheNewest) {
  Rig rig(16000, 1);
  std::vector<float> first(480), second(480);
  for (std::size_t j = 0; j < 480; ++j) {
    first[j] = static_cast<float>(j) / 1000.0f;
    second[j] = static_cast<float>(480 + j) / 1000.0f;
  }
  resample_to_16k(rig.state, first);
  // 479 of 480 samples go to pending; the newest is the carry and, at position 0, becomes the
  // first sample of the next call.
  ASSERT_EQ(rig.state.pending.size(), 479u);
  EXPECT_EQ(std::vector<float>(rig.state.pending),
            std::vector<float>(first.begin(), first.end() - 1));
  EXPECT_EQ(rig.state.carry, first.back());
  EXPECT_EQ(rig.state.position, 0.0);

  resample_to_16k(rig.state, second);
  // 479 + 480: the first call's carry, then all of the second call but its newest sample.
  ASSERT_EQ(rig.state.pending.size(), 959u);
  EXPECT_EQ(rig.state.pending[479], first.back());
  std::vector<float> expected(first);
  expected.insert(expected.end(), second.begin(), second.end() - 1);
  EXPECT_EQ(rig.state.pending, expected);
}

// Signed samples scale by 2^-15, and unsigned ones are offset by 32768 first, so unsigned 0 maps
// to -1.0 and 32768 to 0.0. Each input's last value becomes the carry, which is why expected is
// one element shorter.
TEST(Resample, IntegerFormatsScaleByTwoToTheMinus15) {
  const std::vector<std::int16_t> i16 = {-32768, -16384, 0, 1, 16384, 32767, 0};
  const std::vector<std::uint16_t> u16 = {0, 16384, 32768, 32769, 49152, 65535, 0};
  const std::vector<float> expected = {-1.0f, -0.5f, 0.0f, 0x1p-15f, 0.5f, 32767.0f / 32768.0f};

  Rig a(16000, 1);
  on_input_i16(a.state, i16);
  EXPECT_EQ(a.state.pending, expected);

  Rig b(16000, 1);
  on_input_u16(b.state, u16);
  EXPECT_EQ(b.state.pending, expected);

  Rig c(16000, 1);
  std::vector<float> f(expected);
  f.push_back(0.25f);
  on_input_f32(c.state, f);
  EXPECT_EQ(c.state.pending, expected);
}

TEST(Resample, ShortAndRaggedBuffers) {
  {
    SCOPED_TRACE("a trailing partial frame is ignored");
    Rig rig(16000, 2);
    // Five values in stereo are two frames and a spare value: the first frame's mean is emitted
    // and the second's is carried.
    resample_to_16k(rig.state, std::vector<float>{0.1f, 0.3f, 0.5f, 0.7f, 9.0f});
    EXPECT_EQ(rig.state.pending, (std::vector<float>{(0.1f + 0.3f) / 2.0f}));
    EXPECT_EQ(rig.state.carry, (0.5f + 0.7f) / 2.0f);
  }
  {
    SCOPED_TRACE("a buffer shorter than a frame changes nothing");
    Rig rig(16000, 3);
    resample_to_16k(rig.state, std::vector<float>{0.1f, 0.2f, 0.3f});
    // Two values are less than one three-channel frame, so the state stays as the first call left
    // it.
    resample_to_16k(rig.state, std::vector<float>{0.5f, 0.5f});
    EXPECT_EQ(rig.state.carry, std::optional<float>((0.1f + 0.2f + 0.3f) / 3.0f));
    EXPECT_EQ(rig.state.position, 0.0);
    EXPECT_TRUE(rig.state.pending.empty());
  }
  {
    SCOPED_TRACE("a first buffer of one frame only sets the carry");
    Rig rig(48000, 2);
    // At 48 kHz a lone frame is only carried, and the first read waits for more input.
    resample_to_16k(rig.state, std::vector<float>{0.25f, 0.75f});
    EXPECT_EQ(rig.state.carry, std::optional<float>(0.5f));
    EXPECT_EQ(rig.state.position, 0.0);
    EXPECT_TRUE(rig.state.pending.empty());
  }
  {
    SCOPED_TRACE("an empty buffer changes nothing");
    Rig rig(16000, 1);
    resample_to_16k(rig.state, std::vector<float>{});
    EXPECT_FALSE(rig.state.carry.has_value());
    EXPECT_EQ(rig.state.position, 0.0);
  }
  {
    SCOPED_TRACE("zero channels count as mono");
    // Zero channels become one at construction, so every value is a frame.
    Rig rig(16000, 0);
    EXPECT_EQ(rig.state.channels, 1u);
    resample_to_16k(rig.state, std::vector<float>{0.1f, 0.2f, 0.3f});
    EXPECT_EQ(rig.state.pending, (std::vector<float>{0.1f, 0.2f}));
  }
}

TEST(Resample, ChannelMeanSumsInChannelOrderInSinglePrecision) {
  // 1e8 + 1 - 1e8 is 0 in float when summed left to right, 1 in double.
  Rig rig(16000, 3);
  resample_to_16k(rig.state, std::vector<float>{1e8f, 1.0f, -1e8f, 0.0f, 0.0f, 0.0f});
  // The all-zero second frame is only carried, so pending holds the first frame's mean alone.
  ASSERT_EQ(rig.state.pending.size(), 1u);
  EXPECT_EQ(rig.state.pending[0], 0.0f);
}

TEST(Resample, ChunksAreCutAtExactly1600Samples) {
  Rig rig(16000, 1);
  // 1600 in, 1599 out: one short of a chunk.
  resample_to_16k(rig.state, std::vector<float>(1600, 0.5f));
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.state.pending.size(), 1599u);
  // 3202 more make 4801 out: three chunks, one sample left.
  resample_to_16k(rig.state, std::vector<float>(3202, 0.25f));
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& c : chunks) EXPECT_EQ(c.samples.size(), 1600u);
  EXPECT_EQ(chunks[0].samples[1598], 0.5f);
  EXPECT_EQ(chunks[0].samples[1599], 0.5f);  // the held-back sample of the first call
  EXPECT_EQ(chunks[1].samples[0], 0.25f);
  EXPECT_EQ(rig.state.pending.size(), 1u);
}

TEST(Resample, FullQueueDropsChunksUntilTheReaderTakesOne) {
  // A room of 2 makes the queue full after three chunks, and later chunks are dropped, not waited
  // for.
  Rig rig(16000, 1, /*room=*/2);
  // Each call of 1600 samples after the first sends one chunk.
  resample_to_16k(rig.state, std::vector<float>(1601, 0.0f));
  for (int i = 1; i <= 5; ++i) resample_to_16k(rig.state, std::vector<float>(1600, float(i)));
  EXPECT_EQ(rig.queue.stream.size_hint().lower, 3u);  // room 2 plus the sender's one place
  auto first = rig.queue.stream.try_next();
  ASSERT_EQ(first.state, ChunkSource::State::Ready);
  resample_to_16k(rig.state, std::vector<float>(1600, 9.0f));
  auto rest = rig.drain();
  // Chunks from calls 3, 4 and 5 were dropped while the queue was full; the chunk of 9 fits once
  // the reader took one.
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(first.chunk->samples[0], 0.0f);
  EXPECT_EQ(rest[0].samples[1], 1.0f);
  EXPECT_EQ(rest[1].samples[1], 2.0f);
  EXPECT_EQ(rest[2].samples[1], 9.0f);  // sending resumed after the reader took one
}

}  // namespace
}  // namespace tolm::speech

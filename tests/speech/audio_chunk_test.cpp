/*
 * Tests a bounded queue of audio chunks that `ChunkQueue::make` hands out as a sender and a
 * stream. Senders can be cloned, and the queue stays open while any of them lives. The stream ends
 * only after every sender is gone and the queued chunks are read. Dropping the stream closes the
 * queue for all senders. `next` blocks until a chunk arrives, the queue ends or a stop is
 * requested, while `try_next` answers at once with Ready, Pending or Ended.
 */
#include "speech/audio_chunk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tolm::speech {
namespace {

using namespace std::chrono_literals;
using State = ChunkSource::State;

// Every sample holds `v`, so the first sample tells which send a chunk came from.
AudioChunk chunk_of(float v) {
  return AudioChunk{std::vector<float>(kChunkSamples, v), kTargetRate};
}

TEST(ChunkQueue, HoldsRoomPlusOneThenDropsUntilTheReaderTakesOne) {
  auto q = ChunkQueue::make();
  int sent = 0;
  for (int i = 0; i < 400; ++i) sent += q.sender.try_send(chunk_of(float(i))) ? 1 : 0;
  // The default queue takes 321 of the 400 tries; the others are refused at once rather than
  // waiting.
  EXPECT_EQ(sent, 321);
  EXPECT_FALSE(q.sender.try_send(chunk_of(-1)));
  auto first = q.stream.try_next();
  ASSERT_EQ(first.state, State::Ready);
  EXPECT_EQ(first.chunk->samples[0], 0.0f);
  // Reading one chunk frees exactly one place: this send fits and the next is refused again.
  EXPECT_TRUE(q.sender.try_send(chunk_of(1000)));
  EXPECT_FALSE(q.sender.try_send(chunk_of(1001)));
}

TEST(ChunkQueue, EndsAfterTheQueuedChunksOnceEverySenderIsGone) {
  auto q = ChunkQueue::make(4);
  ChunkSender second = q.sender.clone();
  q.sender.try_send(chunk_of(1));
  second.try_send(chunk_of(2));
  // The upper bound stays open while a sender lives, since more chunks may still come.
  EXPECT_EQ(q.stream.size_hint(), (SizeHint{2, std::nullopt}));

  q.sender = ChunkSender();  // one end gone, one left: still open
  EXPECT_EQ(q.stream.size_hint(), (SizeHint{2, std::nullopt}));
  second = ChunkSender();
  // With the last sender gone, the upper bound becomes the queued count, here 2.
  EXPECT_EQ(q.stream.size_hint(), (SizeHint{2, 2}));

  EXPECT_EQ(q.stream.next()->samples[0], 1.0f);
  EXPECT_EQ(q.stream.try_next().chunk->samples[0], 2.0f);
  EXPECT_EQ(q.stream.try_next().state, State::Ended);
  EXPECT_FALSE(q.stream.next().has_value());
  EXPECT_EQ(q.stream.size_hint(), (SizeHint{0, 0}));
}

TEST(ChunkQueue, DroppingTheStreamClosesTheQueueForSenders) {
  auto q = ChunkQueue::make();
  ChunkSender other = q.sender.clone();
  EXPECT_TRUE(other.is_open());
  q.stream = ChunkStream();
  EXPECT_FALSE(other.is_open());
  EXPECT_FALSE(q.sender.is_open());
  EXPECT_FALSE(other.try_send(chunk_of(1)));
  // A default-made sender belongs to no queue and refuses every send.
  EXPECT_FALSE(ChunkSender().try_send(chunk_of(1)));
}

TEST(ChunkQueue, NextWaitsForAChunkAndEndsOnStop) {
  auto q = ChunkQueue::make();
  EXPECT_EQ(q.stream.try_next().state, State::Pending);

  auto waiter = std::async(std::launch::async, [&] { return q.stream.next(); });
  // Nothing has been sent, so `next` is still blocked after 50 ms.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  q.sender.try_send(chunk_of(7));
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get()->samples[0], 7.0f);

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return q.stream.next(stop.get_token()); });
  // The stop wakes the waiting `next`, which returns no chunk rather than waiting on.
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped.get().has_value());
}

}  // namespace
}  // namespace tolm::speech

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "speech/audio_chunk.h"

namespace tolm::speech::test {

// next() with a bound, so a stream that never ends fails the test instead of hanging it.
inline std::optional<AudioChunk> next_within(ChunkSource& stream, std::chrono::milliseconds limit) {
  std::stop_source stop;
  std::jthread watchdog([&](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, done, limit, [] { return false; })) stop.request_stop();
  });
  return stream.next(stop.get_token());
}

}  // namespace tolm::speech::test

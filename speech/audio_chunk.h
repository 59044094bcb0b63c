#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

// The unit a capture sends: 100 ms of 16 kHz mono audio, and the bounded queue that carries it
// from the audio thread to whoever reads the source.
namespace tolm::speech {

inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr std::size_t kChunkSamples = 1600;
// Chunks a capture queue holds before the audio thread starts dropping (about 32 s).
inline constexpr std::size_t kChunkQueueRoom = 320;

struct AudioChunk {
  std::vector<float> samples;
  std::uint32_t sample_rate = kTargetRate;
};

struct SizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper;  // none while more may come
  friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

// A pull-based stream of chunks. Adaptors wrap one and are one themselves.
class ChunkSource {
 public:
  enum class State { Ready, Pending, Ended };
  struct Poll {
    State state = State::Pending;
    std::optional<AudioChunk> chunk;  // set when Ready
  };

  virtual ~ChunkSource() = default;
  // Waits for the next chunk; none at the end of the stream or when `stop` is requested.
  virtual std::optional<AudioChunk> next(std::stop_token stop = {}) = 0;
  // Never waits.
  virtual Poll try_next() = 0;
  virtual SizeHint size_hint() const = 0;
};

namespace detail {
struct ChunkQueueState;
}

// A sending end of a chunk queue. Sending never waits; the queue stays readable until every
// sending end is gone.
class ChunkSender {
 public:
  ChunkSender() = default;
  ~ChunkSender();
  ChunkSender(ChunkSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ChunkSender& operator=(ChunkSender&& other) noexcept;
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;

  // A second sending end of the same queue.
  ChunkSender clone() const;
  // False (and the chunk dropped) when the queue is full, closed, or this end is empty.
  bool try_send(AudioChunk chunk);
  // True while the receiving end exists.
  bool is_open() const;

 private:
  friend struct ChunkQueue;
  explicit ChunkSender(std::shared_ptr<detail::ChunkQueueState> s);
  std::shared_ptr<detail::ChunkQueueState> state_;
};

// The receiving end of a chunk queue. Dropping it closes the queue, which is how a capture is
// told to stop.
class ChunkStream final : public ChunkSource {
 public:
  ChunkStream() = default;
  ~ChunkStream() override;
  ChunkStream(ChunkStream&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), feeder_(std::move(other.feeder_)) {}
  ChunkStream& operator=(ChunkStream&& other) noexcept;
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  std::optional<AudioChunk> next(std::stop_token stop = {}) override;
  Poll try_next() override;
  SizeHint size_hint() const override;

  // Keeps what feeds the queue (a capture's audio objects) until the stream is dropped; it is
  // let go after the queue has closed.
  void hold_feeder(std::shared_ptr<void> feeder) { feeder_ = std::move(feeder); }

 private:
  friend struct ChunkQueue;
  explicit ChunkStream(std::shared_ptr<detail::ChunkQueueState> s) : state_(std::move(s)) {}
  void close();
  std::shared_ptr<detail::ChunkQueueState> state_;
  std::shared_ptr<void> feeder_;
};

// A bounded queue with one sending end to start with. `room` chunks fit, plus one more for the
// one sending end that actually sends (the audio callback's), so 321 with the default room.
struct ChunkQueue {
  ChunkSender sender;
  ChunkStream stream;
  static ChunkQueue make(std::size_t room = kChunkQueueRoom);
};

}  // namespace tolm::speech

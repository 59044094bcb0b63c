#include "speech/audio_chunk.h"

#include <atomic>

#include "base/rt.h"

namespace tolm::speech {

namespace detail {

struct ChunkQueueState {
  explicit ChunkQueueState(std::size_t capacity) : channel(capacity) {}
  rt::Channel<AudioChunk> channel;
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> receiver_open{true};
};

}  // namespace detail

ChunkQueue ChunkQueue::make(std::size_t room) {
  auto state = std::make_shared<detail::ChunkQueueState>(room + 1);
  ChunkQueue q;
  q.sender = ChunkSender(state);
  q.stream = ChunkStream(std::move(state));
  return q;
}

ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkQueueState> s) : state_(std::move(s)) {
  state_->senders.fetch_add(1);
}

ChunkSender::~ChunkSender() {
  // The last sending end closes the channel so the reader sees the end after the queued chunks.
  if (state_ && state_->senders.fetch_sub(1) == 1) state_->channel.close();
}

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
  if (this != &other) {
    ChunkSender old(std::move(*this));
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

ChunkSender ChunkSender::clone() const {
  return state_ ? ChunkSender(state_) : ChunkSender();
}

bool ChunkSender::try_send(AudioChunk chunk) {
  if (!state_ || !state_->receiver_open.load()) return false;
  return state_->channel.try_push(std::move(chunk));
}

bool ChunkSender::is_open() const {
  return state_ && state_->receiver_open.load();
}

ChunkStream::~ChunkStream() {
  close();
}

ChunkStream& ChunkStream::operator=(ChunkStream&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::exchange(other.state_, nullptr);
    feeder_ = std::move(other.feeder_);
  }
  return *this;
}

void ChunkStream::close() {
  if (state_) {
    state_->receiver_open.store(false);
    state_->channel.close();
    while (state_->channel.try_pop()) {
    }
    state_.reset();
  }
  feeder_.reset();
}

std::optional<AudioChunk> ChunkStream::next(std::stop_token stop) {
  if (!state_) return std::nullopt;
  return state_->channel.pop(stop);
}

ChunkSource::Poll ChunkStream::try_next() {
  if (!state_) return {State::Ended, std::nullopt};
  // Closed is only set once every sender is gone: read it before popping, so a last chunk sent
  // in between is not mistaken for the end.
  bool closed = state_->channel.closed();
  if (auto chunk = state_->channel.try_pop()) return {State::Ready, std::move(chunk)};
  return {closed ? State::Ended : State::Pending, std::nullopt};
}

SizeHint ChunkStream::size_hint() const {
  if (!state_) return {0, 0};
  // Read closed first: a chunk sent between the two reads can only make the bound looser.
  bool closed = state_->channel.closed();
  std::size_t queued = state_->channel.size();
  if (closed) return {queued, queued};
  return {queued, std::nullopt};
}

}  // namespace tolm::speech

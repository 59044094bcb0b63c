/*
 * Turns each device callback buffer into 16 kHz mono chunks for the state's sender. The integer
 * callbacks scale their samples to float and pass them to resample_to_16k. That function averages
 * each interleaved frame into one mono sample and puts the previous call's last mono sample in
 * front. It then interpolates linearly at steps of device_rate/16000, keeping the fractional read
 * position in the state so output runs on across calls. Output collects in pending and is sent
 * only in whole kChunkSamples chunks.
 */
#include "speech/resample.h"

#include <utility>

namespace tolm::speech {

ResampleState::ResampleState(double rate, unsigned ch, ChunkSender s)
    : device_rate(rate), channels(ch == 0 ? 1 : ch), sender(std::move(s)) {}

void resample_to_16k(ResampleState& st, std::span<const float> data) {
  const std::size_t channels = st.channels;
  // A trailing partial frame is ignored.
  const std::size_t frames = data.size() / channels;

  std::vector<float> m;
  m.reserve(frames + 1);
  // The carried sample becomes index 0, so interpolation can bridge the gap between the previous
  // buffer and this one.
  if (st.carry) m.push_back(*st.carry);
  const float divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += data[f * channels + c];
    m.push_back(sum / divisor);
  }

  std::vector<float> out;
  // Interpolation needs two neighbours; a single mono sample is only kept as carry for the next
  // call.
  if (m.size() >= 2) {
    // Example: a 48 kHz device gives step 3.0, so successive outputs read every third mono sample.
    const double step = st.device_rate / static_cast<double>(kTargetRate);
    double p = st.position;
    out.reserve(static_cast<std::size_t>(static_cast<double>(m.size()) / step) + 1);
    while (true) {
      // Negative (and NaN) positions read from the first sample.
      const std::size_t i = p > 0.0 ? static_cast<std::size_t>(p) : 0;
      if (i + 1 >= m.size()) break;
      const float frac = static_cast<float>(p - static_cast<double>(i));
      out.push_back((1.0f - frac) * m[i] + frac * m[i + 1]);
      p += step;
    }
    st.carry = m.back();
    // The position is rebased so that index 0 of the next call is the carried m.back(). Example:
    // 10 mono samples at step 3 from 0 give outputs at 0, 3 and 6, and the loop stops at 9. The
    // position becomes 0, so the next call starts exactly on the carried sample.
    st.position = p - static_cast<double>(m.size() - 1);
  } else if (m.size() == 1) {
    st.carry = m[0];
  }

  st.pending.insert(st.pending.end(), out.begin(), out.end());
  std::size_t taken = 0;
  // Whole chunks are cut from the front by index and erased in one go; fewer than kChunkSamples
  // samples stay pending.
  while (st.pending.size() - taken >= kChunkSamples) {
    AudioChunk chunk;
    chunk.samples.assign(st.pending.begin() + static_cast<std::ptrdiff_t>(taken),
                         st.pending.begin() + static_cast<std::ptrdiff_t>(taken + kChunkSamples));
    chunk.sample_rate = kTargetRate;
    taken += kChunkSamples;
    st.sender.try_send(std::move(chunk));  // full or closed: dropped without a word
  }
  if (taken > 0)
    st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

void on_input_f32(ResampleState& state, std::span<const float> data) {
  resample_to_16k(state, data);
}

void on_input_i16(ResampleState& state, std::span<const std::int16_t> data) {
  std::vector<float> f(data.size());
  // 0x1p-15f is 1/32768, which maps -32768..32767 onto [-1, 1).
  for (std::size_t k = 0; k < data.size(); ++k) f[k] = static_cast<float>(data[k]) * 0x1p-15f;
  resample_to_16k(state, f);
}

void on_input_u16(ResampleState& state, std::span<const std::uint16_t> data) {
  std::vector<float> f(data.size());
  for (std::size_t k = 0; k < data.size(); ++k)
    f[k] = static_cast<float>(static_cast<std::int32_t>(data[k]) - 32768) * 0x1p-15f;
  resample_to_16k(state, f);
}

}  // namespace tolm::speech

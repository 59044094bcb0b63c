/*
 * Sets up a capture from an AudioBackend. open_capture_stream picks the default device and its
 * config, then wraps a ResampleState, which holds the queue's sender, in a data callback for that
 * format, and builds and starts the stream. start_capture puts the backend and the started stream
 * in a Feeder and hands the Feeder to the returned ChunkStream, so dropping that stream releases
 * the audio objects. A stream error goes through on_failed to the blocking pool, where
 * Feeder::fail releases them early and the queue ends once the callback holding its sender is
 * gone.
 */
#include "speech/capture.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/rt.h"
#include "speech/capture_pulse.h"
#include "speech/resample.h"

namespace tolm::speech {

namespace {

// Picks the data callback for the device's format; none for a format we cannot convert.
std::optional<DataCallback> data_callback_for(SampleFormat format,
                                              std::unique_ptr<ResampleState> state) {
  // Each callback owns its ResampleState, and with it the queue's sender. A buffer of a different
  // type than the chosen format is ignored. Any format other than F32, I16 or U16 returns none,
  // and the state and its sender are destroyed with it.
  switch (format) {
    case SampleFormat::F32:
      return DataCallback([st = std::move(state)](const InputBuffer& buf) {
        if (auto* s = std::get_if<std::span<const float>>(&buf)) on_input_f32(*st, *s);
      });
    case SampleFormat::I16:
      return DataCallback([st = std::move(state)](const InputBuffer& buf) {
        if (auto* s = std::get_if<std::span<const std::int16_t>>(&buf)) on_input_i16(*st, *s);
      });
    case SampleFormat::U16:
      return DataCallback([st = std::move(state)](const InputBuffer& buf) {
        if (auto* s = std::get_if<std::span<const std::uint16_t>>(&buf)) on_input_u16(*st, *s);
      });
    default:
      return std::nullopt;
  }
}

// One capture's audio objects, owned by its chunk stream. A stream error lets go of them early,
// on the blocking pool: the error is reported on the audio layer's own thread, which must not
// tear itself down.
class Feeder {
 public:
  explicit Feeder(std::shared_ptr<AudioBackend> b) : backend_(std::move(b)) {}
  ~Feeder() { release(); }

  AudioBackend& backend() { return *backend_; }
  // adopt and fail run on different threads, so both take mu_. Whichever of the two comes second
  // does the release.
  void adopt(std::unique_ptr<AudioInputStream> stream) {
    std::lock_guard lock(mu_);
    stream_ = std::move(stream);
    if (failed_) release();
  }
  // An error may come before the started stream is adopted: then the adoption lets go.
  void fail() {
    std::lock_guard lock(mu_);
    failed_ = true;
    if (stream_) release();
  }

 private:
  // The stream goes first: it uses the backend, and with its callbacks goes the queue's last
  // sending end, so the reader sees the end after the queued chunks.
  void release() {
    stream_.reset();
    backend_.reset();
  }

  std::mutex mu_;
  std::shared_ptr<AudioBackend> backend_;
  std::unique_ptr<AudioInputStream> stream_;
  bool failed_ = false;
};

}  // namespace

// A value outside the listed enumerators gives "?".
std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U24:
      return "U24";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
    case SampleFormat::DsdU8:
      return "DsdU8";
    case SampleFormat::DsdU16:
      return "DsdU16";
    case SampleFormat::DsdU32:
      return "DsdU32";
  }
  return "?";
}

Result<std::unique_ptr<AudioInputStream>> open_capture_stream(AudioBackend& backend,
                                                              bool microphone, ChunkSender sender,
                                                              std::function<void()> on_failed) {
  // The microphone uses the capture device with its input config. Loopback uses the render device
  // with its output config.
  auto device = microphone ? backend.default_capture_device() : backend.default_render_device();
  if (!device)
    return fail(microphone ? "no default microphone" : "no default output device for loopback");

  const char* config_label = microphone ? "microphone config" : "loopback config";
  auto config =
      microphone ? backend.default_input_config(*device) : backend.default_output_config(*device);
  if (!config) return fail(fmt::format("{}: {}", config_label, config.error()));
  // A zero rate would make the resampler's step zero and its loop endless.
  if (config->sample_rate == 0) return fail(fmt::format("{}: sample rate 0", config_label));

  auto state = std::make_unique<ResampleState>(static_cast<double>(config->sample_rate),
                                               config->channels, std::move(sender));
  auto on_data = data_callback_for(config->format, std::move(state));
  if (!on_data)
    return fail(fmt::format("unsupported sample format: {}", short_name(config->format)));

  auto on_error = [on_failed = std::move(on_failed)](std::string_view text) {
    log::line("tavik-audio: stream error: ", text);
    if (on_failed) on_failed();
  };
  // on_data is moved into the stream, so from here the stream owns the sender. If start fails, the
  // built stream is destroyed on return and the sender goes with it.
  auto stream = backend.build_input_stream(*device, *config, std::move(*on_data), on_error);
  if (!stream) return fail(fmt::format("open audio stream: {}", stream.error()));
  if (auto started = (*stream)->start(); !started)
    return fail(fmt::format("start audio stream: {}", started.error()));
  return std::move(*stream);
}

// on_failed holds only a weak pointer, because the Feeder owns the stream whose error callback
// holds on_failed, and a strong pointer would keep the Feeder alive for ever. Any exception during
// setup, make_backend's included, becomes the one generic message.
Result<ChunkStream> start_capture(bool microphone, BackendFactory make_backend) {
  ChunkQueue queue = ChunkQueue::make(kChunkQueueRoom);
  std::shared_ptr<Feeder> feeder;
  try {
    feeder = std::make_shared<Feeder>(make_backend());
    auto on_failed = [weak = std::weak_ptr<Feeder>(feeder)] {
      (void)rt::blocking([weak] {
        if (auto f = weak.lock()) f->fail();
      });
    };
    auto stream =
        open_capture_stream(feeder->backend(), microphone, std::move(queue.sender), on_failed);
    // On this path the Feeder's only owner goes out of scope, which releases the backend. The
    // queue's stream closes on return.
    if (!stream) return std::unexpected(std::move(stream.error()));
    feeder->adopt(std::move(*stream));
  } catch (...) {
    return std::unexpected(AppError::message("audio capture thread died during setup"));
  }
  // This is done only after adopt, so the returned stream holds the running audio objects.
  queue.stream.hold_feeder(std::move(feeder));
  return std::move(queue.stream);
}

Result<ChunkStream> start_capture(bool microphone) {
  return start_capture(microphone, &make_pulse_backend);
}

// Each name is set only when both the device and its name are found, and any backend error is
// dropped.
DeviceNames default_device_names(AudioBackend& backend) {
  DeviceNames names;
  if (auto dev = backend.default_capture_device())
    if (auto name = backend.device_name(*dev)) names.microphone = std::move(*name);
  if (auto dev = backend.default_render_device())
    if (auto name = backend.device_name(*dev)) names.loopback = std::move(*name);
  return names;
}

DeviceNames default_device_names() {
  // The backend from make_pulse_backend may be the one that running captures already share.
  auto backend = make_pulse_backend();
  return default_device_names(*backend);
}

}  // namespace tolm::speech

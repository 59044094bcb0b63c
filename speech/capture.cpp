#include "speech/capture.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "base/log.h"
#include "speech/capture_pulse.h"
#include "speech/resample.h"

namespace tolm::speech {

namespace {

constexpr auto kLookAgain = std::chrono::milliseconds(200);

using SetupResult = std::expected<void, AppError>;

void on_capture_stream_error(std::atomic<bool>& failed, std::string_view text) {
  log::line("tavik-audio: stream error: ", text);
  failed.store(true);
}

// Picks the data callback for the device's format; none for a format we cannot convert.
std::optional<DataCallback> data_callback_for(SampleFormat format,
                                              std::unique_ptr<ResampleState> state) {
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

void capture_thread_main(bool microphone, std::promise<SetupResult> setup, ChunkSender own,
                         BackendFactory make_backend) {
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<AudioBackend> backend = make_backend();
  auto stream = open_capture_stream(*backend, microphone, own.clone(), failed);
  if (!stream) {
    setup.set_value(std::unexpected(AppError::message(std::move(stream.error()))));
    return;
  }
  setup.set_value({});
  while (own.is_open() && !failed->load()) std::this_thread::sleep_for(kLookAgain);
  // Releasing the stream drops the callbacks with their state and sending end; with ours gone
  // too, the reader sees the end after the queued chunks.
  stream->reset();
  backend.reset();
}

}  // namespace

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

std::expected<std::unique_ptr<AudioInputStream>, std::string> open_capture_stream(
    AudioBackend& backend, bool microphone, ChunkSender sender,
    std::shared_ptr<std::atomic<bool>> failed) {
  auto device = microphone ? backend.default_capture_device() : backend.default_render_device();
  if (!device)
    return std::unexpected(microphone ? "no default microphone"
                                      : "no default output device for loopback");

  const char* config_label = microphone ? "microphone config" : "loopback config";
  auto config =
      microphone ? backend.default_input_config(*device) : backend.default_output_config(*device);
  if (!config) return std::unexpected(fmt::format("{}: {}", config_label, config.error()));
  // A zero rate would make the resampler's step zero and its loop endless.
  if (config->sample_rate == 0)
    return std::unexpected(fmt::format("{}: sample rate 0", config_label));

  auto state = std::make_unique<ResampleState>(static_cast<double>(config->sample_rate),
                                               config->channels, std::move(sender));
  auto on_data = data_callback_for(config->format, std::move(state));
  if (!on_data)
    return std::unexpected(
        fmt::format("unsupported sample format: {}", short_name(config->format)));

  auto on_error = [failed](std::string_view text) { on_capture_stream_error(*failed, text); };
  auto stream = backend.build_input_stream(*device, *config, std::move(*on_data), on_error);
  if (!stream) return std::unexpected(fmt::format("open audio stream: {}", stream.error()));
  if (auto started = (*stream)->start(); !started)
    return std::unexpected(fmt::format("start audio stream: {}", started.error()));
  return std::move(*stream);
}

std::expected<ChunkStream, AppError> start_capture(bool microphone, BackendFactory make_backend) {
  ChunkQueue queue = ChunkQueue::make(kChunkQueueRoom);
  std::promise<SetupResult> setup;
  std::future<SetupResult> reported = setup.get_future();
  std::thread([microphone, setup = std::move(setup), own = std::move(queue.sender),
               make = std::move(make_backend)]() mutable {
    try {
      capture_thread_main(microphone, std::move(setup), std::move(own), std::move(make));
    } catch (...) {
      // The set-up promise, if still unset, is broken on the way out: the caller hears of it.
    }
  }).detach();

  try {
    SetupResult result = reported.get();
    if (!result) return std::unexpected(std::move(result.error()));
  } catch (const std::future_error&) {
    return std::unexpected(AppError::message("audio capture thread died during setup"));
  }
  return std::move(queue.stream);
}

std::expected<ChunkStream, AppError> start_capture(bool microphone) {
  return start_capture(microphone, &make_pulse_backend);
}

DeviceNames default_device_names(AudioBackend& backend) {
  DeviceNames names;
  if (auto dev = backend.default_capture_device())
    if (auto name = backend.device_name(*dev)) names.microphone = std::move(*name);
  if (auto dev = backend.default_render_device())
    if (auto name = backend.device_name(*dev)) names.loopback = std::move(*name);
  return names;
}

DeviceNames default_device_names() {
  auto backend = make_pulse_backend();
  return default_device_names(*backend);
}

}  // namespace tolm::speech

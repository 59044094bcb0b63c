#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "speech/audio_chunk.h"

// Capture of the microphone or of what the computer plays (loopback) as 16 kHz chunks. The
// audio system sits behind `AudioBackend`; PulseAudio is the one real backend.
namespace tolm::speech {

enum class SampleFormat {
  I8,
  I16,
  I24,
  I32,
  I64,
  U8,
  U16,
  U24,
  U32,
  U64,
  F32,
  F64,
  DsdU8,
  DsdU16,
  DsdU32,
};
std::string_view short_name(SampleFormat format);

struct DeviceConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// A backend's handle on an endpoint. A render endpoint is captured by loopback.
struct AudioDevice {
  std::string id;
  bool render = false;
};

// One interleaved buffer as the device delivers it.
using InputBuffer = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                 std::span<const std::uint16_t>>;
using DataCallback = std::move_only_function<void(const InputBuffer&)>;
using ErrorCallback = std::move_only_function<void(std::string_view)>;

// A built input stream. Destroying it releases it: afterwards neither callback runs again, and
// both are destroyed.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual Result<void> start() = 0;
};

// The audio device layer. Error texts end up inside the capture's messages. Callbacks run on a
// thread of the backend's own.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual std::optional<AudioDevice> default_capture_device() = 0;
  virtual std::optional<AudioDevice> default_render_device() = 0;
  virtual Result<DeviceConfig> default_input_config(const AudioDevice&) = 0;
  virtual Result<DeviceConfig> default_output_config(const AudioDevice&) = 0;
  // `config.format` is the format the stream delivers.
  virtual Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                                       const DeviceConfig& config,
                                                                       DataCallback on_data,
                                                                       ErrorCallback on_error) = 0;
  // The friendly name, else the description.
  virtual Result<std::string> device_name(const AudioDevice&) = 0;
};

// Called on the thread that starts the capture; the capture's chunk stream holds what it hands
// out, which other captures may share.
using BackendFactory = std::function<std::shared_ptr<AudioBackend>()>;

// Opens a source (true: microphone, false: loopback of the default output) and waits until it
// runs or fails. The returned stream owns the capture's audio objects: dropping it stops the
// capture. A stream error lets go of them soon after; the reader then sees the end after the
// queued chunks.
Result<ChunkStream> start_capture(bool microphone);
Result<ChunkStream> start_capture(bool microphone, BackendFactory make_backend);

// Opens and starts one source's stream; the error is the capture's message text. A stream error
// is logged and `on_failed` runs, on the audio layer's thread.
Result<std::unique_ptr<AudioInputStream>> open_capture_stream(AudioBackend& backend,
                                                              bool microphone, ChunkSender sender,
                                                              std::function<void()> on_failed);

// Names of the default endpoints for diagnostics; none where there is no endpoint or no name.
struct DeviceNames {
  std::optional<std::string> microphone;
  std::optional<std::string> loopback;
};
DeviceNames default_device_names(AudioBackend& backend);
DeviceNames default_device_names();

}  // namespace tolm::speech

#include "speech/capture_pulse.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <utility>

namespace tolm::speech {

namespace {

// Fragments of about 20 ms, so 100 ms chunks arrive steadily.
constexpr std::uint32_t kFragmentMs = 20;

// Holds the main loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct OperationDeleter {
  void operator()(pa_operation* op) const { pa_operation_unref(op); }
};
using Operation = std::unique_ptr<pa_operation, OperationDeleter>;

// What one introspection query reports back to the waiting thread.
struct DeviceInfo {
  bool done = false;
  bool found = false;
  std::string description;
  std::string monitor_source;
  pa_sample_spec spec{};
};

struct ServerInfo {
  bool done = false;
  std::string default_source;
  std::string default_sink;
};

class PulseStream;

class PulseBackend final : public AudioBackend {
 public:
  PulseBackend() { connect(); }
  ~PulseBackend() override;

  std::optional<AudioDevice> default_capture_device() override {
    auto info = server_info();
    if (!info || info->default_source.empty()) return std::nullopt;
    return AudioDevice{info->default_source, false};
  }
  std::optional<AudioDevice> default_render_device() override {
    auto info = server_info();
    if (!info || info->default_sink.empty()) return std::nullopt;
    return AudioDevice{info->default_sink, true};
  }
  std::expected<DeviceConfig, std::string> default_input_config(const AudioDevice& d) override {
    return config_of(d);
  }
  std::expected<DeviceConfig, std::string> default_output_config(const AudioDevice& d) override {
    return config_of(d);
  }
  std::expected<std::unique_ptr<AudioInputStream>, std::string> build_input_stream(
      const AudioDevice& device, const DeviceConfig& config, DataCallback on_data,
      ErrorCallback on_error) override;
  std::expected<std::string, std::string> device_name(const AudioDevice& d) override {
    auto info = device_info(d);
    if (!info) return std::unexpected(std::move(info.error()));
    if (info->description.empty()) return std::unexpected(std::string("device has no name"));
    return info->description;
  }

 private:
  friend class PulseStream;

  void connect();
  bool ready() const { return context_ != nullptr && connected_; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }
  // Waits, with the lock held, until the operation is no longer running.
  void wait_for(pa_operation* op) {
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  }
  std::optional<ServerInfo> server_info();
  std::expected<DeviceInfo, std::string> device_info(const AudioDevice& d);
  std::expected<DeviceConfig, std::string> config_of(const AudioDevice& d);

  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseBackend*>(self)->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool connected_ = false;
};

class PulseStream final : public AudioInputStream {
 public:
  PulseStream(PulseBackend& backend, DataCallback on_data, ErrorCallback on_error)
      : backend_(backend), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  ~PulseStream() override;

  std::expected<void, std::string> open(const std::string& source, const DeviceConfig& config);
  std::expected<void, std::string> start() override;

 private:
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, std::size_t, void* self);
  static void on_success(pa_stream*, int ok, void* self);

  PulseBackend& backend_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;      // reached PA_STREAM_READY once: later failures are stream errors
  bool reported_ = false;   // one error line per stream
  int op_result_ = 0;
};

void PulseBackend::connect() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tolm");
  if (!context_) return;
  pa_context_set_state_callback(context_, &PulseBackend::on_context_state, this);
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_context_unref(context_);
    context_ = nullptr;
    return;
  }
  LoopLock lock(loop_);
  // Never spawn a server of our own: no server means no devices.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
  while (true) {
    pa_context_state_t st = pa_context_get_state(context_);
    if (st == PA_CONTEXT_READY) {
      connected_ = true;
      return;
    }
    if (!PA_CONTEXT_IS_GOOD(st)) return;
    pa_threaded_mainloop_wait(loop_);
  }
}

PulseBackend::~PulseBackend() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    LoopLock lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::optional<ServerInfo> PulseBackend::server_info() {
  if (!ready()) return std::nullopt;
  LoopLock lock(loop_);
  struct Ctx {
    PulseBackend* self;
    ServerInfo info;
  } ctx{this, {}};
  auto cb = [](pa_context*, const pa_server_info* i, void* p) {
    auto* c = static_cast<Ctx*>(p);
    if (i) {
      if (i->default_source_name) c->info.default_source = i->default_source_name;
      if (i->default_sink_name) c->info.default_sink = i->default_sink_name;
    }
    c->info.done = true;
    pa_threaded_mainloop_signal(c->self->loop_, 0);
  };
  Operation op(pa_context_get_server_info(context_, cb, &ctx));
  if (!op) return std::nullopt;
  wait_for(op.get());
  if (!ctx.info.done) return std::nullopt;
  return ctx.info;
}

std::expected<DeviceInfo, std::string> PulseBackend::device_info(const AudioDevice& d) {
  if (!ready()) return std::unexpected(std::string("not connected to the sound server"));
  LoopLock lock(loop_);
  struct Ctx {
    PulseBackend* self;
    DeviceInfo info;
  } ctx{this, {}};
  // The callback runs once per entry, then once more with eol set (or only that when missing).
  Operation op;
  if (d.render) {
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* p) {
      auto* c = static_cast<Ctx*>(p);
      if (eol == 0 && i) {
        c->info.found = true;
        c->info.description = i->description ? i->description : "";
        c->info.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
        c->info.spec = i->sample_spec;
        return;
      }
      c->info.done = true;
      pa_threaded_mainloop_signal(c->self->loop_, 0);
    };
    op.reset(pa_context_get_sink_info_by_name(context_, d.id.c_str(), cb, &ctx));
  } else {
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
      auto* c = static_cast<Ctx*>(p);
      if (eol == 0 && i) {
        c->info.found = true;
        c->info.description = i->description ? i->description : "";
        c->info.spec = i->sample_spec;
        return;
      }
      c->info.done = true;
      pa_threaded_mainloop_signal(c->self->loop_, 0);
    };
    op.reset(pa_context_get_source_info_by_name(context_, d.id.c_str(), cb, &ctx));
  }
  if (!op) return std::unexpected(last_error());
  wait_for(op.get());
  if (!ctx.info.found) {
    int err = pa_context_errno(context_);
    return std::unexpected(err != 0 ? std::string(pa_strerror(err))
                                    : "no such device: " + d.id);
  }
  return ctx.info;
}

std::expected<DeviceConfig, std::string> PulseBackend::config_of(const AudioDevice& d) {
  auto info = device_info(d);
  if (!info) return std::unexpected(std::move(info.error()));
  // The server converts to float at the device's own rate and channel count; mixing down and
  // resampling stay ours.
  return DeviceConfig{info->spec.channels, info->spec.rate, SampleFormat::F32};
}

std::expected<std::unique_ptr<AudioInputStream>, std::string> PulseBackend::build_input_stream(
    const AudioDevice& device, const DeviceConfig& config, DataCallback on_data,
    ErrorCallback on_error) {
  if (!ready()) return std::unexpected(std::string("not connected to the sound server"));
  if (config.format != SampleFormat::F32)
    return std::unexpected(std::string("only float samples are requested"));
  std::string source = device.id;
  if (device.render) {
    auto info = device_info(device);
    if (!info) return std::unexpected(std::move(info.error()));
    if (info->monitor_source.empty()) return std::unexpected(std::string("sink has no monitor"));
    source = info->monitor_source;
  }
  auto stream = std::make_unique<PulseStream>(*this, std::move(on_data), std::move(on_error));
  if (auto opened = stream->open(source, config); !opened)
    return std::unexpected(std::move(opened.error()));
  return stream;
}

std::expected<void, std::string> PulseStream::open(const std::string& source,
                                                   const DeviceConfig& config) {
  pa_threaded_mainloop* loop = backend_.loop_;
  LoopLock lock(loop);
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = config.sample_rate;
  spec.channels = static_cast<std::uint8_t>(config.channels == 0 ? 1 : config.channels);
  if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string("invalid sample spec"));
  stream_ = pa_stream_new(backend_.context_, "Tolm capture", &spec, nullptr);
  if (!stream_) return std::unexpected(backend_.last_error());
  pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
  pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's default
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
  // Built corked: `start` uncorks.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
    return std::unexpected(backend_.last_error());
  while (true) {
    pa_stream_state_t st = pa_stream_get_state(stream_);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) return std::unexpected(backend_.last_error());
    pa_threaded_mainloop_wait(loop);
  }
  ready_ = true;
  return {};
}

std::expected<void, std::string> PulseStream::start() {
  pa_threaded_mainloop* loop = backend_.loop_;
  LoopLock lock(loop);
  op_result_ = -1;
  Operation op(pa_stream_cork(stream_, 0, &PulseStream::on_success, this));
  if (!op) return std::unexpected(backend_.last_error());
  backend_.wait_for(op.get());
  if (op_result_ != 1) return std::unexpected(backend_.last_error());
  return {};
}

PulseStream::~PulseStream() {
  if (!stream_) return;
  {
    LoopLock lock(backend_.loop_);
    // Callbacks run with the lock held, so none runs after these lines.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  on_data_ = nullptr;
  on_error_ = nullptr;
}

void PulseStream::on_state(pa_stream* s, void* p) {
  auto* self = static_cast<PulseStream*>(p);
  pa_stream_state_t st = pa_stream_get_state(s);
  if (self->ready_ && !self->reported_ && !PA_STREAM_IS_GOOD(st)) {
    self->reported_ = true;
    std::string text = st == PA_STREAM_FAILED ? self->backend_.last_error()
                                              : std::string("stream ended by the server");
    if (self->on_error_) self->on_error_(text);
  }
  pa_threaded_mainloop_signal(self->backend_.loop_, 0);
}

void PulseStream::on_read(pa_stream* s, std::size_t, void* p) {
  auto* self = static_cast<PulseStream*>(p);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0) return;
    if (bytes == 0) return;
    // A hole (data null) carries no samples: skip it.
    if (data != nullptr && self->on_data_) {
      std::span<const float> samples(static_cast<const float*>(data), bytes / sizeof(float));
      self->on_data_(InputBuffer(samples));
    }
    pa_stream_drop(s);
  }
}

void PulseStream::on_success(pa_stream*, int ok, void* p) {
  auto* self = static_cast<PulseStream*>(p);
  self->op_result_ = ok ? 1 : 0;
  pa_threaded_mainloop_signal(self->backend_.loop_, 0);
}

}  // namespace

std::unique_ptr<AudioBackend> make_pulse_backend() { return std::make_unique<PulseBackend>(); }

}  // namespace tolm::speech

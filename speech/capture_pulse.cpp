#include "speech/capture_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tolm::speech {

namespace {

// Fragments of about 20 ms, so 100 ms chunks arrive steadily.
constexpr std::uint32_t kFragmentMs = 20;

// A server that accepts the connection and then never answers must not hold set-up for ever.
constexpr pa_usec_t kAnswerLimit = 5 * PA_USEC_PER_SEC;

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

struct SourceEntry {
  std::string name;
  bool monitor = false;  // the monitor of a sink: what is played, never a microphone
  std::string description{};
};

// The default source when it is a real input, else the first real input; none when every source
// is a monitor (PulseAudio makes a sink's monitor the default when there is no input device).
std::optional<std::string> pick_microphone(const std::string& default_source,
                                           const std::vector<SourceEntry>& sources) {
  const SourceEntry* first = nullptr;
  for (const auto& s : sources) {
    if (s.monitor) continue;
    if (s.name == default_source) return s.name;
    if (!first) first = &s;
  }
  if (first) return first->name;
  return std::nullopt;
}

class PulseStream;

// A one-shot timer on the main loop that wakes the waiting thread when the limit passes. Made
// and dropped with the loop's lock held.
class AnswerTimer {
 public:
  AnswerTimer(pa_threaded_mainloop* loop, pa_context* context) : loop_(loop) {
    event_ =
        pa_context_rttime_new(context, pa_rtclock_now() + kAnswerLimit, &AnswerTimer::fire, this);
  }
  ~AnswerTimer() {
    if (event_) pa_threaded_mainloop_get_api(loop_)->time_free(event_);
  }
  AnswerTimer(const AnswerTimer&) = delete;
  AnswerTimer& operator=(const AnswerTimer&) = delete;
  bool passed() const { return passed_; }

 private:
  static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
    auto* self = static_cast<AnswerTimer*>(p);
    self->passed_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
  pa_threaded_mainloop* loop_;
  pa_time_event* event_ = nullptr;
  bool passed_ = false;
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(std::string server) : server_(std::move(server)) { connect(); }
  ~PulseBackend() override;

  // Whether it is connected to `server` (PULSE_SERVER, empty for the default) and still is.
  bool serves(std::string_view server) {
    if (!ready() || server != server_) return false;
    LoopLock lock(loop_);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  std::optional<AudioDevice> default_capture_device() override {
    auto info = server_info();
    if (!info) return std::nullopt;
    auto sources = source_list();
    if (!sources) return std::nullopt;
    auto name = pick_microphone(info->default_source, *sources);
    if (!name) return std::nullopt;
    return AudioDevice{std::move(*name), false};
  }
  std::optional<AudioDevice> default_render_device() override {
    auto info = server_info();
    if (!info || info->default_sink.empty()) return std::nullopt;
    return AudioDevice{info->default_sink, true};
  }
  Result<DeviceConfig> default_input_config(const AudioDevice& d) override { return config_of(d); }
  Result<DeviceConfig> default_output_config(const AudioDevice& d) override { return config_of(d); }
  Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                               const DeviceConfig& config,
                                                               DataCallback on_data,
                                                               ErrorCallback on_error) override;
  Result<std::string> device_name(const AudioDevice& d) override {
    auto info = TRY(device_info(d));
    if (info.description.empty()) return fail("device has no name");
    return info.description;
  }

 private:
  friend class PulseStream;

  void connect();
  bool ready() const { return context_ != nullptr && connected_; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }
  static std::string timeout_error() { return pa_strerror(PA_ERR_TIMEOUT); }
  // Waits, with the lock held, until `done()` holds; false when the server has not answered
  // within the limit.
  template <class Done>
  bool wait_until(Done done);
  // Waits, with the lock held, until the operation is no longer running; false (and the
  // operation cancelled) at the limit.
  bool wait_for(pa_operation* op) {
    if (wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; })) return true;
    pa_operation_cancel(op);
    return false;
  }
  std::optional<ServerInfo> server_info();
  std::optional<std::vector<SourceEntry>> source_list();
  Result<DeviceInfo> device_info(const AudioDevice& d);
  Result<DeviceConfig> config_of(const AudioDevice& d);

  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseBackend*>(self)->loop_, 0);
  }
  static void on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                              void* self);

  const std::string server_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool connected_ = false;
  // The open streams, told when a default device changes; touched with the loop's lock held.
  std::vector<PulseStream*> streams_;
};

template <class Done>
bool PulseBackend::wait_until(Done done) {
  AnswerTimer timer(loop_, context_);
  while (!done()) {
    if (timer.passed()) return false;
    pa_threaded_mainloop_wait(loop_);
  }
  return true;
}

class PulseStream final : public AudioInputStream {
 public:
  PulseStream(PulseBackend& backend, DataCallback on_data, ErrorCallback on_error)
      : backend_(backend), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  ~PulseStream() override;

  // `output`: loopback, which records the default output's monitor; else the microphone.
  Result<void> open(const std::string& source, const DeviceConfig& config, bool output);
  Result<void> start() override;

  // Runs on the main loop: looks up the default device and records it instead when it is
  // another one. Streams are never moved by the server (when a device goes it would move
  // loopback to the default source, the microphone), so following is ours.
  void follow_default();

 private:
  pa_stream* connect(const std::string& source, pa_stream_flags_t flags);
  void report(const std::string& text);
  void drop_operation();
  void release_operation();
  void follow_to(const std::string& source, const std::string& description);
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, std::size_t, void* self);
  static void on_success(pa_stream*, int ok, void* self);
  static void on_follow_server(pa_context*, const pa_server_info* i, void* self);
  static void on_follow_sink(pa_context*, const pa_sink_info* i, int eol, void* self);
  static void on_follow_source(pa_context*, const pa_source_info* i, int eol, void* self);

  PulseBackend& backend_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  bool output_ = false;
  std::string source_;          // what `stream_` records
  std::string default_source_;  // found while following
  std::vector<SourceEntry> found_;
  pa_operation* following_ = nullptr;  // the running look-up of the default device
  bool ready_ = false;     // reached PA_STREAM_READY once: later failures are stream errors
  bool started_ = false;   // uncorked: a stream that follows records at once
  bool reported_ = false;  // one error line per stream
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
  const bool answered = wait_until([&] {
    pa_context_state_t st = pa_context_get_state(context_);
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  });
  if (!answered) {
    log::line("tavik-audio: ", "the sound server did not answer; going on without it");
    pa_context_disconnect(context_);
    return;
  }
  connected_ = pa_context_get_state(context_) == PA_CONTEXT_READY;
  if (!connected_) return;
  // A new default output or input (a headset plugged in) is followed by every open stream.
  pa_context_set_subscribe_callback(context_, &PulseBackend::on_server_event, this);
  if (pa_operation* op =
          pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
    pa_operation_unref(op);
}

void PulseBackend::on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                   void* p) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  for (PulseStream* stream : static_cast<PulseBackend*>(p)->streams_) stream->follow_default();
}

PulseBackend::~PulseBackend() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    LoopLock lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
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
  if (!wait_for(op.get()) || !ctx.info.done) return std::nullopt;
  return ctx.info;
}

std::optional<std::vector<SourceEntry>> PulseBackend::source_list() {
  if (!ready()) return std::nullopt;
  LoopLock lock(loop_);
  struct Ctx {
    PulseBackend* self;
    bool done = false;
    std::vector<SourceEntry> sources;
  } ctx{this, false, {}};
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
    auto* c = static_cast<Ctx*>(p);
    if (eol == 0 && i) {
      c->sources.push_back({i->name ? i->name : "", i->monitor_of_sink != PA_INVALID_INDEX,
                            i->description ? i->description : ""});
      return;
    }
    c->done = eol > 0;
    pa_threaded_mainloop_signal(c->self->loop_, 0);
  };
  Operation op(pa_context_get_source_info_list(context_, cb, &ctx));
  if (!op) return std::nullopt;
  if (!wait_for(op.get()) || !ctx.done) return std::nullopt;
  return std::move(ctx.sources);
}

Result<DeviceInfo> PulseBackend::device_info(const AudioDevice& d) {
  if (!ready()) return fail("not connected to the sound server");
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
  if (!op) return fail(last_error());
  if (!wait_for(op.get())) return fail(timeout_error());
  if (!ctx.info.found) {
    int err = pa_context_errno(context_);
    return fail(err != 0 ? std::string(pa_strerror(err)) : "no such device: " + d.id);
  }
  return ctx.info;
}

Result<DeviceConfig> PulseBackend::config_of(const AudioDevice& d) {
  auto info = TRY(device_info(d));
  // The server converts to float at the device's own rate and channel count; mixing down and
  // resampling stay ours.
  return DeviceConfig{info.spec.channels, info.spec.rate, SampleFormat::F32};
}

Result<std::unique_ptr<AudioInputStream>> PulseBackend::build_input_stream(
    const AudioDevice& device, const DeviceConfig& config, DataCallback on_data,
    ErrorCallback on_error) {
  if (!ready()) return fail("not connected to the sound server");
  if (config.format != SampleFormat::F32) return fail("only float samples are requested");
  std::string source = device.id;
  if (device.render) {
    auto info = TRY(device_info(device));
    if (info.monitor_source.empty()) return fail("sink has no monitor");
    source = info.monitor_source;
  }
  auto stream = std::make_unique<PulseStream>(*this, std::move(on_data), std::move(on_error));
  if (auto opened = stream->open(source, config, device.render); !opened)
    return std::unexpected(std::move(opened.error()));
  return stream;
}

Result<void> PulseStream::open(const std::string& source, const DeviceConfig& config, bool output) {
  pa_threaded_mainloop* loop = backend_.loop_;
  LoopLock lock(loop);
  spec_.format = PA_SAMPLE_FLOAT32NE;
  spec_.rate = config.sample_rate;
  spec_.channels = static_cast<std::uint8_t>(config.channels == 0 ? 1 : config.channels);
  if (!pa_sample_spec_valid(&spec_)) return fail("invalid sample spec");
  output_ = output;
  // Never moved by the server (see `follow_default`). Built corked: `start` uncorks.
  stream_ =
      connect(source, static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                     PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED));
  if (!stream_) return fail(backend_.last_error());
  const bool answered = backend_.wait_until([&] {
    pa_stream_state_t st = pa_stream_get_state(stream_);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  if (!answered) return fail(PulseBackend::timeout_error());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(backend_.last_error());
  ready_ = true;
  backend_.streams_.push_back(this);
  return {};
}

// With the lock held: a new stream recording `source` at our sample spec, or none.
pa_stream* PulseStream::connect(const std::string& source, pa_stream_flags_t flags) {
  pa_stream* s = pa_stream_new(backend_.context_, "Tolm capture", &spec_, nullptr);
  if (!s) return nullptr;
  pa_stream_set_state_callback(s, &PulseStream::on_state, this);
  pa_stream_set_read_callback(s, &PulseStream::on_read, this);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's default
  attr.fragsize =
      static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec_));
  if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
    return nullptr;
  }
  source_ = source;
  return s;
}

Result<void> PulseStream::start() {
  pa_threaded_mainloop* loop = backend_.loop_;
  LoopLock lock(loop);
  op_result_ = -1;
  Operation op(pa_stream_cork(stream_, 0, &PulseStream::on_success, this));
  if (!op) return fail(backend_.last_error());
  if (!backend_.wait_for(op.get())) return fail(PulseBackend::timeout_error());
  if (op_result_ != 1) return fail(backend_.last_error());
  started_ = true;
  return {};
}

PulseStream::~PulseStream() {
  {
    LoopLock lock(backend_.loop_);
    // Callbacks run with the lock held, so none runs after these lines.
    std::erase(backend_.streams_, this);
    drop_operation();
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  on_data_ = nullptr;
  on_error_ = nullptr;
}

void PulseStream::report(const std::string& text) {
  if (reported_) return;
  reported_ = true;
  if (on_error_) on_error_(text);
}

void PulseStream::drop_operation() {
  if (!following_) return;
  pa_operation_cancel(following_);
  pa_operation_unref(following_);
  following_ = nullptr;
}

// From inside the operation's own callback: the library finishes it.
void PulseStream::release_operation() {
  if (following_) pa_operation_unref(std::exchange(following_, nullptr));
}

void PulseStream::on_state(pa_stream* s, void* p) {
  auto* self = static_cast<PulseStream*>(p);
  pa_stream_state_t st = pa_stream_get_state(s);
  if (self->ready_ && !self->reported_ && !PA_STREAM_IS_GOOD(st)) {
    const int err = pa_context_errno(self->backend_.context_);
    if (st == PA_STREAM_FAILED && err == PA_ERR_KILLED && s == self->stream_) {
      // The recorded device went away (the stream cannot be moved, so the server ended it).
      self->follow_default();
    } else {
      self->report(st == PA_STREAM_FAILED ? pa_strerror(err) : "stream ended by the server");
    }
  }
  pa_threaded_mainloop_signal(self->backend_.loop_, 0);
}

void PulseStream::follow_default() {
  if (reported_) return;
  drop_operation();
  following_ = pa_context_get_server_info(backend_.context_, &PulseStream::on_follow_server, this);
  if (!following_) report(backend_.last_error());
}

void PulseStream::on_follow_server(pa_context* c, const pa_server_info* i, void* p) {
  auto* self = static_cast<PulseStream*>(p);
  self->release_operation();
  self->found_.clear();
  self->default_source_ = i && i->default_source_name ? i->default_source_name : "";
  if (self->output_) {
    if (!i || !i->default_sink_name || !*i->default_sink_name) {
      self->follow_to("", "");
      return;
    }
    self->following_ =
        pa_context_get_sink_info_by_name(c, i->default_sink_name, &PulseStream::on_follow_sink, p);
  } else {
    self->following_ = pa_context_get_source_info_list(c, &PulseStream::on_follow_source, p);
  }
  if (!self->following_) self->report(self->backend_.last_error());
}

void PulseStream::on_follow_sink(pa_context*, const pa_sink_info* i, int eol, void* p) {
  auto* self = static_cast<PulseStream*>(p);
  if (eol == 0 && i) {
    self->found_.push_back({i->monitor_source_name ? i->monitor_source_name : "", true,
                            i->description ? i->description : ""});
    return;
  }
  self->release_operation();
  if (self->found_.empty()) return self->follow_to("", "");
  self->follow_to(self->found_.front().name, self->found_.front().description);
}

void PulseStream::on_follow_source(pa_context*, const pa_source_info* i, int eol, void* p) {
  auto* self = static_cast<PulseStream*>(p);
  if (eol == 0 && i) {
    self->found_.push_back({i->name ? i->name : "", i->monitor_of_sink != PA_INVALID_INDEX,
                            i->description ? i->description : ""});
    return;
  }
  self->release_operation();
  const bool alive = PA_STREAM_IS_GOOD(pa_stream_get_state(self->stream_));
  const bool real_default = std::ranges::any_of(self->found_, [&](const SourceEntry& s) {
    return s.name == self->default_source_ && !s.monitor;
  });
  // A monitor made the default is never the microphone: a live stream stays where it is.
  if (alive && !real_default) return;
  auto name = pick_microphone(self->default_source_, self->found_);
  if (!name) return self->follow_to("", "");
  auto entry = std::ranges::find(self->found_, *name, &SourceEntry::name);
  self->follow_to(*name, entry->description);
}

// Records `source` instead, unless it is what is recorded already. With none (or the same one)
// a stream whose device went away ends with one error line.
void PulseStream::follow_to(const std::string& source, const std::string& description) {
  if (!stream_) return;
  const bool gone = !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  if (source.empty() || source == source_) {
    if (gone)
      report(output_ ? "output device gone and no other output to follow"
                     : "input device gone and no other input to follow");
    return;
  }
  pa_stream* old = std::exchange(stream_, nullptr);
  pa_stream_set_state_callback(old, nullptr, nullptr);
  pa_stream_set_read_callback(old, nullptr, nullptr);
  if (!gone) pa_stream_disconnect(old);
  pa_stream_unref(old);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              (started_ ? 0 : PA_STREAM_START_CORKED));
  stream_ = connect(source, flags);
  if (!stream_) {
    report(backend_.last_error());
    return;
  }
  const std::string_view why = gone
                                   ? (output_ ? "output device gone" : "input device gone")
                                   : (output_ ? "default output changed" : "default input changed");
  log::line("tavik-audio: ",
            std::string(why) + (output_ ? ", loopback now records " : ", microphone now records ") +
                description);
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

std::shared_ptr<AudioBackend> make_pulse_backend() {
  // The microphone and the loopback share one connection and one loop thread; it goes with the
  // last capture that holds it, so no connection stays open between sessions.
  static std::mutex mu;
  static std::weak_ptr<PulseBackend> current;
  const char* named = std::getenv("PULSE_SERVER");
  std::string server = named ? named : "";
  std::lock_guard lock(mu);
  if (auto held = current.lock(); held && held->serves(server)) return held;
  auto made = std::make_shared<PulseBackend>(std::move(server));
  current = made;
  return made;
}

}  // namespace tolm::speech

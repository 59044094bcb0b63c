// start_capture over a scripted backend: the error texts, the format conversions, the stream
// error path and the release of the stream.
#include "speech/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/speech/chunk_wait.h"

namespace tolm::speech {
namespace {

using namespace std::chrono_literals;

// Each field scripts one answer of the fake backend. The defaults open a mono 16 kHz F32
// microphone and a stereo 48 kHz F32 render device, so a default Script always starts capture
// successfully.
struct Script {
  bool has_capture = true;
  bool has_render = true;
  Result<DeviceConfig> input = DeviceConfig{1, 16000, SampleFormat::F32};
  Result<DeviceConfig> output = DeviceConfig{2, 48000, SampleFormat::F32};
  std::string build_error;  // non-empty: building fails with it
  std::string start_error;  // non-empty: starting fails with it
  // When set, the factory throws before any backend exists. The setup table expects this to
  // surface as "audio capture thread died during setup".
  bool throw_on_make = false;
};

class FakeStream;

// What the test sees of the backend while the capture thread owns it.
struct Probe {
  // Guards every field below. cv is notified when a stream starts and when one is destroyed, which
  // is what the two waits block on.
  std::mutex mu;
  std::condition_variable cv;
  // Set only by a successful start(). Cleared by the destructor only if it still points at the
  // stream being destroyed.
  FakeStream* live = nullptr;
  int built = 0;
  // The destructor counts every stream that is destroyed, including one whose start() failed.
  // released == built therefore means no stream is left alive.
  int released = 0;
  std::optional<AudioDevice> built_for;
  std::optional<DeviceConfig> built_with;

  // Defined after FakeStream because they reach into its callbacks. Both hold mu while calling, so
  // a callback cannot run while a stream's destructor is clearing live. A buffer fed before
  // start() is silently dropped.
  void feed(const InputBuffer& buf);
  void fail(std::string_view text);
  bool wait_running(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return live != nullptr; });
  }
  // Requires built > 0 so the wait cannot succeed before any stream has been built, when both
  // counts are still zero.
  bool wait_released(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return built > 0 && released == built; });
  }
};

class FakeStream final : public AudioInputStream {
 public:
  FakeStream(std::shared_ptr<Probe> probe, DataCallback d, ErrorCallback e, std::string start_error)
      : probe_(std::move(probe)),
        on_data(std::move(d)),
        on_error(std::move(e)),
        start_error_(std::move(start_error)) {}
  ~FakeStream() override {
    std::lock_guard lock(probe_->mu);
    if (probe_->live == this) probe_->live = nullptr;
    ++probe_->released;
    probe_->cv.notify_all();
  }
  // A scripted start error returns before registering as live. The stream can then receive no data
  // or errors, and it is only counted when it is destroyed.
  Result<void> start() override {
    if (!start_error_.empty()) return fail(start_error_);
    std::lock_guard lock(probe_->mu);
    probe_->live = this;
    probe_->cv.notify_all();
    return {};
  }

  std::shared_ptr<Probe> probe_;
  DataCallback on_data;
  ErrorCallback on_error;
  std::string start_error_;
};

void Probe::feed(const InputBuffer& buf) {
  std::lock_guard lock(mu);
  if (live) live->on_data(buf);
}

void Probe::fail(std::string_view text) {
  std::lock_guard lock(mu);
  if (live) live->on_error(text);
}

class FakeBackend final : public AudioBackend {
 public:
  FakeBackend(Script s, std::shared_ptr<Probe> p) : script_(std::move(s)), probe_(std::move(p)) {}

  std::optional<AudioDevice> default_capture_device() override {
    if (!script_.has_capture) return std::nullopt;
    return AudioDevice{"mic", false};
  }
  std::optional<AudioDevice> default_render_device() override {
    if (!script_.has_render) return std::nullopt;
    return AudioDevice{"speakers", true};
  }
  Result<DeviceConfig> default_input_config(const AudioDevice& d) override {
    // Fails the test if the capture path asks for the input config of a render device, or the
    // reverse in the method below.
    EXPECT_FALSE(d.render);
    return script_.input;
  }
  Result<DeviceConfig> default_output_config(const AudioDevice& d) override {
    EXPECT_TRUE(d.render);
    return script_.output;
  }
  Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                               const DeviceConfig& config,
                                                               DataCallback on_data,
                                                               ErrorCallback on_error) override {
    // A build error returns before counting. built then stays 0, which the format test relies on
    // to show rejection happens before opening.
    if (!script_.build_error.empty()) return fail(script_.build_error);
    {
      std::lock_guard lock(probe_->mu);
      ++probe_->built;
      probe_->built_for = device;
      probe_->built_with = config;
    }
    return std::make_unique<FakeStream>(probe_, std::move(on_data), std::move(on_error),
                                        script_.start_error);
  }
  // Only the capture device has a name, so default_device_names gets an error for the loopback
  // device and reports no name for it.
  Result<std::string> device_name(const AudioDevice& d) override {
    if (d.id == "mic") return std::string("Built-in Microphone");
    return fail("no name");
  }

 private:
  Script script_;
  std::shared_ptr<Probe> probe_;
};

// The lambda captures copies of script and probe. Every backend it makes reads the same script and
// reports into the same shared probe the test holds.
BackendFactory factory(Script script, std::shared_ptr<Probe> probe) {
  return [script, probe]() -> std::unique_ptr<AudioBackend> {
    if (script.throw_on_make) throw std::runtime_error("cannot make a backend");
    return std::make_unique<FakeBackend>(script, probe);
  };
}

using test::next_within;

TEST(StartCapture, ReportsEachSetupFailureWithItsMessage) {
  struct Case {
    const char* name;
    bool microphone;
    Script script;
    std::string message;
  };
  // Starts from the working defaults and applies one edit, so each case breaks exactly one step of
  // setup.
  auto with = [](auto edit) {
    Script s;
    edit(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"no microphone", true, with([](Script& s) { s.has_capture = false; }),
       "no default microphone"},
      {"no output device", false, with([](Script& s) { s.has_render = false; }),
       "no default output device for loopback"},
      {"microphone config", true, with([](Script& s) { s.input = fail("device busy"); }),
       "microphone config: device busy"},
      {"loopback config", false, with([](Script& s) { s.output = fail("gone"); }),
       "loopback config: gone"},
      {"microphone at rate 0", true, with([](Script& s) {
         s.input = DeviceConfig{1, 0, SampleFormat::F32};
       }),
       "microphone config: sample rate 0"},
      {"loopback at rate 0", false, with([](Script& s) {
         // Format I16 is otherwise accepted; the expected message shows the zero rate is the
         // reason reported.
         s.output = DeviceConfig{2, 0, SampleFormat::I16};
       }),
       "loopback config: sample rate 0"},
      {"open", true, with([](Script& s) { s.build_error = "no such device"; }),
       "open audio stream: no such device"},
      {"start", false, with([](Script& s) { s.start_error = "access denied"; }),
       "start audio stream: access denied"},
      {"the thread dies before reporting", true, with([](Script& s) { s.throw_on_make = true; }),
       "audio capture thread died during setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<Probe>();
    auto result = start_capture(c.microphone, factory(c.script, probe));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError::message(c.message));
    EXPECT_EQ(result.error().display(), c.message);
    std::lock_guard lock(probe->mu);
    // In the "start" case one stream is built and then discarded. The counts must still match
    // after start_capture returns.
    EXPECT_EQ(probe->released, probe->built) << "a stream outlived its failed start";
  }
}

TEST(StartCapture, RefusesFormatsItCannotConvertByShortName) {
  const std::vector<std::pair<SampleFormat, const char*>> formats = {
      {SampleFormat::I8, "I8"},         {SampleFormat::I24, "I24"},
      {SampleFormat::I32, "I32"},       {SampleFormat::I64, "I64"},
      {SampleFormat::U8, "U8"},         {SampleFormat::U24, "U24"},
      {SampleFormat::U32, "U32"},       {SampleFormat::U64, "U64"},
      {SampleFormat::F64, "F64"},       {SampleFormat::DsdU8, "DsdU8"},
      {SampleFormat::DsdU16, "DsdU16"}, {SampleFormat::DsdU32, "DsdU32"},
  };
  // built staying 0 shows an unconvertible format is refused before any stream is opened.
  for (auto [format, name] : formats) {
    SCOPED_TRACE(name);
    Script s;
    s.input = DeviceConfig{1, 16000, format};
    auto probe = std::make_shared<Probe>();
    auto result = start_capture(true, factory(s, probe));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), std::string("unsupported sample format: ") + name);
    EXPECT_EQ(probe->built, 0);
  }
}

TEST(StartCapture, ConvertsEachSupportedFormatIntoChunks) {
  // 1601 frames of the same value give one chunk (the last frame is held back).
  struct Case {
    SampleFormat format;
    InputBuffer buffer;
    float expected;
  };
  // InputBuffer holds spans into these vectors, so static storage keeps the data alive for as long
  // as the cases refer to it.
  static const std::vector<float> f32(1601, 0.25f);
  static const std::vector<std::int16_t> i16(1601, -8192);
  static const std::vector<std::uint16_t> u16(1601, 49152);
  const std::vector<Case> cases = {
      {SampleFormat::F32, std::span<const float>(f32), 0.25f},
      {SampleFormat::I16, std::span<const std::int16_t>(i16), -0.25f},
      {SampleFormat::U16, std::span<const std::uint16_t>(u16), 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(short_name(c.format));
    Script s;
    s.input = DeviceConfig{1, 16000, c.format};
    auto probe = std::make_shared<Probe>();
    auto stream = start_capture(true, factory(s, probe));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // feed() drops buffers while no stream is live, so feeding before the start is seen would lose
    // data and next_within would time out.
    ASSERT_TRUE(probe->wait_running(10s));
    probe->feed(c.buffer);
    auto chunk = next_within(*stream, 10s);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->sample_rate, 16000u);
    // The integer cases map to floats by dividing by 32768. For example, -8192 / 32768 = -0.25,
    // and the unsigned value is offset first: (49152 − 32768) / 32768 = 0.5.
    EXPECT_EQ(chunk->samples, std::vector<float>(1600, c.expected));
  }
}

TEST(StartCapture, LoopbackOpensTheRenderDeviceAtItsOwnRateAndChannels) {
  Script s;
  s.output = DeviceConfig{0, 48000, SampleFormat::F32};  // zero channels: taken as mono
  auto probe = std::make_shared<Probe>();
  auto stream = start_capture(false, factory(s, probe));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(probe->wait_running(10s));
  EXPECT_EQ(probe->built_for->id, "speakers");
  EXPECT_EQ(probe->built_with->sample_rate, 48000u);
  // 4800 mono frames at 48 kHz with values 0, 1, 2 repeating. Taking every third sample (48000 /
  // 16000 = 3) reads indices 0, 3, …, 4797, all with i % 3 == 0, giving 1600 zeros.
  std::vector<float> in(4800);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 3);
  probe->feed(std::span<const float>(in));
  auto chunk = next_within(*stream, 10s);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->samples, std::vector<float>(1600, 0.0f));  // every third mono sample
}

TEST(StartCapture, StreamErrorLogsOneLineAndEndsTheStreamAfterQueuedChunks) {
  auto probe = std::make_shared<Probe>();
  auto stream = start_capture(true, factory(Script{}, probe));
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(probe->wait_running(10s));
  // 3201 frames give two chunks of 1600 with the last frame held back. Both are queued before the
  // error arrives.
  probe->feed(std::span<const float>(std::vector<float>(3201, 0.5f)));

  // Capture starts before fail() because the error line is written while on_error runs. The wait
  // for release below ensures the error path has finished before stderr is read.
  testing::internal::CaptureStderr();
  probe->fail("device removed");
  ASSERT_TRUE(probe->wait_released(10s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tavik-audio: stream error: device removed\n");

  // The two chunks queued before the error are still delivered, then the stream ends and reports
  // an empty size hint.
  EXPECT_TRUE(next_within(*stream, 10s).has_value());
  EXPECT_TRUE(next_within(*stream, 10s).has_value());
  EXPECT_FALSE(next_within(*stream, 10s).has_value());
  EXPECT_EQ(stream->size_hint(), (SizeHint{0, 0}));
}

TEST(StartCapture, DroppingTheStreamReleasesTheDeviceStream) {
  auto probe = std::make_shared<Probe>();
  auto stream = start_capture(true, factory(Script{}, probe));
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(probe->wait_running(10s));
  probe->feed(std::span<const float>(std::vector<float>(1601, 0.5f)));
  { ChunkStream dropped = std::move(*stream); }
  EXPECT_TRUE(probe->wait_released(10s));
  std::lock_guard lock(probe->mu);
  // The destructor cleared live, so no later feed() can reach the destroyed stream.
  EXPECT_EQ(probe->live, nullptr);
}

TEST(DefaultDeviceNames, NamesWhatExistsAndHasAName) {
  auto probe = std::make_shared<Probe>();
  // Exercises the backend directly with no capture thread, so no stream is built and the probe is
  // unused here.
  FakeBackend both(Script{}, probe);
  auto names = default_device_names(both);
  EXPECT_EQ(names.microphone, "Built-in Microphone");
  EXPECT_EQ(names.loopback, std::nullopt);  // its name cannot be read

  Script none;
  none.has_capture = false;
  none.has_render = false;
  FakeBackend empty(none, probe);
  names = default_device_names(empty);
  EXPECT_EQ(names.microphone, std::nullopt);
  EXPECT_EQ(names.loopback, std::nullopt);
}

}  // namespace
}  // namespace tolm::speech

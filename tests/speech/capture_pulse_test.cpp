// Capture against a private PulseAudio daemon with null sinks: speech played into the default
// sink comes back through loopback, audio played into the microphone's source comes back through
// the microphone, and streams are released when dropped.
#include "speech/capture_pulse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "speech/capture.h"
#include "speech/vad.h"
#include "tests/speech/chunk_wait.h"
#include "tests/support/pulse/pulse_server.h"
#include "tests/support/temp_dir.h"

namespace tolm::speech {
namespace {

using namespace std::chrono_literals;
using test::next_within;
using tolm::test::PulseServer;

// A decoded WAV file: the rate from its "fmt " chunk and, as floats, the samples of the first
// channel only.
struct Wav {
  std::uint32_t rate = 0;
  std::vector<float> samples;  // first channel
};

// Reads the 16-bit PCM files espeak-ng and sox write.
Wav read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Little-endian 32-bit read, built from the highest byte down; bytes 44 AC 00 00 give 0x0000AC44
  // = 44100.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  Wav wav;
  // Stays 1 when no "fmt " chunk comes before "data".
  std::uint16_t channels = 1;
  // Skips the 12-byte RIFF header ("RIFF", its size, "WAVE") to the first chunk.
  std::size_t at = 12;
  // Each chunk is an 8-byte header (four-letter id, then the body size) followed by its body.
  while (at + 8 <= bytes.size()) {
    const std::string id(bytes.data() + at, 4);
    std::uint32_t size = u32(at + 4);
    if (id == "fmt ") {
      // In the fmt body, channels sit at offset 2, the rate at 4 and the bits per sample at 14,
      // each counted from `at + 8`.
      channels = u16(at + 10);
      wav.rate = u32(at + 12);
      EXPECT_EQ(u16(at + 22), 16) << "16-bit PCM expected";
    } else if (id == "data") {
      // espeak-ng writing to a file may leave the size open; take what is there.
      std::size_t end = std::min<std::size_t>(bytes.size(), at + 8 + std::size_t{size});
      // Steps one frame at a time and keeps its first 16-bit sample; for stereo the step is 4
      // bytes.
      for (std::size_t p = at + 8; p + 2 * channels <= end; p += 2 * channels)
        wav.samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f);
      // Anything after the data chunk is ignored.
      break;
    }
    // RIFF pads odd-sized chunks with one byte, so a 5-byte body moves `at` on by 14.
    at += 8 + size + (size & 1);
  }
  return wav;
}

// First and last index with a magnitude above `level`; none in silence.
std::optional<std::pair<std::size_t, std::size_t>> signal_span(const std::vector<float>& s,
                                                               float level) {
  // For {0, 0.5, 0, -0.2} and level 0.1 the span is (1, 3); a level that nothing exceeds gives no
  // span.
  std::optional<std::pair<std::size_t, std::size_t>> span;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) <= level) continue;
    if (!span) span.emplace(i, i);
    span->second = i;
  }
  return span;
}

// The sum is kept in double so that long recordings do not lose precision; an empty vector gives 0
// rather than a division by zero.
float rms(const std::vector<float>& s) {
  double sum = 0;
  for (float x : s) sum += double{x} * x;
  return s.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / s.size()));
}

// Reads chunks while `player` plays and for `after` more, each chunk checked for shape.
std::vector<AudioChunk> record_while(ChunkStream& stream, tolm::test::ChildProcess& player,
                                     std::chrono::milliseconds after) {
  // Three limits bound the reading: 60 s in all, 10 s for each chunk, and `after` once the player
  // has exited.
  std::vector<AudioChunk> chunks;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::optional<std::chrono::steady_clock::time_point> stop_at;
  while (std::chrono::steady_clock::now() < give_up) {
    // `stop_at` is set only once, at the first look that finds the player done, so the tail that
    // is recorded is `after` long.
    if (!stop_at && player.wait_for(0ms)) stop_at = std::chrono::steady_clock::now() + after;
    if (stop_at && std::chrono::steady_clock::now() >= *stop_at) break;
    auto chunk = next_within(stream, 10s);
    // An ended or stalled stream ends the recording with a failure; the chunks read so far are
    // still returned.
    if (!chunk) {
      ADD_FAILURE() << "the chunk stream ended or stalled";
      break;
    }
    EXPECT_EQ(chunk->samples.size(), kChunkSamples);
    EXPECT_EQ(chunk->sample_rate, 16000u);
    chunks.push_back(std::move(*chunk));
  }
  EXPECT_TRUE(stop_at.has_value()) << "the player did not finish";
  return chunks;
}

// Chunks are appended in arrival order, giving one continuous 16 kHz signal.
std::vector<float> joined(const std::vector<AudioChunk>& chunks) {
  std::vector<float> all;
  for (const auto& c : chunks) all.insert(all.end(), c.samples.begin(), c.samples.end());
  return all;
}

// Forwards to the PulseAudio backend and counts the backends the capture threads let go of, so
// each test ends only after its capture threads are done with the audio layer.
struct Ledger {
  // `made` and `gone` are only touched under `mu`; `cv` wakes TearDown whenever `gone` grows.
  std::mutex mu;
  std::condition_variable cv;
  int made = 0;
  int gone = 0;
};

// Hands every call to the PulseAudio backend; subclasses add what a test needs around it.
class ForwardingBackend : public AudioBackend {
 public:
  // Each forwarding backend opens its own PulseAudio backend; every override below passes the call
  // on unchanged.
  ForwardingBackend() : inner_(make_pulse_backend()) {}
  std::optional<AudioDevice> default_capture_device() override {
    return inner_->default_capture_device();
  }
  std::optional<AudioDevice> default_render_device() override {
    return inner_->default_render_device();
  }
  Result<DeviceConfig> default_input_config(const AudioDevice& d) override {
    return inner_->default_input_config(d);
  }
  Result<DeviceConfig> default_output_config(const AudioDevice& d) override {
    return inner_->default_output_config(d);
  }
  Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                               const DeviceConfig& config,
                                                               DataCallback on_data,
                                                               ErrorCallback on_error) override {
    return inner_->build_input_stream(device, config, std::move(on_data), std::move(on_error));
  }
  Result<std::string> device_name(const AudioDevice& d) override { return inner_->device_name(d); }

 protected:
  std::shared_ptr<AudioBackend> inner_;
};

class TrackedBackend final : public ForwardingBackend {
 public:
  // Counted as made on construction, so TearDown waits for this backend too.
  explicit TrackedBackend(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {
    std::lock_guard lock(ledger_->mu);
    ++ledger_->made;
  }
  ~TrackedBackend() override {
    // The inner backend is released before `gone` is counted, so a backend counted as gone no
    // longer holds the audio layer through `inner_`.
    inner_.reset();
    std::lock_guard lock(ledger_->mu);
    ++ledger_->gone;
    // Wakes TearDown, which is waiting for `gone` to reach `made`.
    ledger_->cv.notify_all();
  }

 private:
  std::shared_ptr<Ledger> ledger_;
};

// The daemon outlives the test body and TearDown, so captures end by their stream being dropped,
// never by the server going away under them.
class PulseCapture : public testing::Test {
 protected:
  // The daemon starts on the first call only; tests that never call this run without it.
  PulseServer& server() {
    if (!server_) server_.emplace();
    return *server_;
  }
  std::expected<ChunkStream, AppError> capture(bool microphone) {
    // The factory captures the ledger by shared pointer, so a backend destroyed on a capture
    // thread can still count itself gone.
    return start_capture(microphone, [l = ledger_] { return std::make_unique<TrackedBackend>(l); });
  }
  void TearDown() override {
    // Waits up to 10 s for every backend made during the test to be destroyed.
    std::unique_lock lock(ledger_->mu);
    EXPECT_TRUE(ledger_->cv.wait_for(lock, 10s, [&] { return ledger_->gone == ledger_->made; }))
        << "a capture thread still holds the audio layer";
  }

 private:
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
  // Fixture members are destroyed after TearDown, so the daemon stays up while TearDown waits.
  std::optional<PulseServer> server_;
};

TEST_F(PulseCapture, LoopbackHearsASentenceAndTheSegmenterCutsIt) {
  PulseServer& server = this->server();
  const auto wav_path = server.dir() / "sentence.wav";
  // espeak-ng writes the spoken sentence to a WAV file in the server's folder.
  auto made = server.run({"espeak-ng", "-w", wav_path.string(),
                          "Tell me about a time you designed a system that had to scale quickly"});
  ASSERT_EQ(made.status, 0) << made.output;
  const Wav wav = read_wav(wav_path);
  ASSERT_GT(wav.rate, 0u);
  const auto wav_span = signal_span(wav.samples, 1e-3f);
  ASSERT_TRUE(wav_span.has_value());
  // Spoken length in seconds, from the first to the last sample above 1e-3.
  const double spoken_s = double(wav_span->second - wav_span->first) / wav.rate;
  // A sentence over 2 s leaves the segmenter room for partials before the final.
  ASSERT_GT(spoken_s, 2.0);

  auto stream = capture(false);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // Played into the speakers' sink, whose monitor is what the loopback capture records.
  auto player = server.spawn({"paplay", "--device", PulseServer::kSpeakers, wav_path.string()});
  // The 1.5 s of trailing silence gives the segmenter the pause it ends an utterance on.
  const auto chunks = record_while(*stream, *player, 1500ms);
  ASSERT_EQ(player->wait_for(0ms), 0);

  const auto captured = joined(chunks);
  const auto span = signal_span(captured, 1e-3f);
  ASSERT_TRUE(span.has_value()) << "nothing but silence came back";
  const double captured_samples = double(span->second - span->first);
  // The span is compared in 16 kHz samples with one chunk of slack; 3.0 s spoken must come back as
  // 48000 samples give or take `kChunkSamples`.
  EXPECT_NEAR(captured_samples, spoken_s * 16000.0, double(kChunkSamples))
      << "the sentence came back at another length: chunks lost, repeated or resampled wrongly";

  // The segmenter sees the sentence as one utterance: growing partials, then one final.
  VadState vad;
  int partials = 0, finals = 0;
  std::uint64_t final_start = 0;
  for (const auto& c : chunks) {
    // The segmenter is fed the chunks in order and reports a segment only for some of them.
    if (auto seg = vad_segmenter(vad, c.samples)) {
      if (seg->is_final) {
        ++finals;
        final_start = seg->start_ms;
      } else {
        ++partials;
      }
    }
  }
  EXPECT_FALSE(vad_finish(vad).has_value()) << "the final should come from the pause after it";
  EXPECT_GE(partials, 1);
  EXPECT_EQ(finals, 1);
  // At 16 samples per ms, a signal that starts at sample 16000 should give a final starting near
  // 1000 ms, within 101 ms.
  EXPECT_NEAR(double(final_start), double(span->first) / 16.0, 100.0 + 1.0);
}

TEST_F(PulseCapture, MicrophoneHearsWhatIsPlayedIntoItsSource) {
  PulseServer& server = this->server();
  const auto tone = server.dir() / "tone.wav";
  // One second of 440 Hz sine at amplitude 0.5, mono, 44.1 kHz, 16-bit.
  auto made = server.run({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone.string(), "synth",
                          "1.0", "sine", "440", "vol", "0.5"});
  ASSERT_EQ(made.status, 0) << made.output;

  auto stream = capture(true);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // `kMicFeed` is the sink that feeds the microphone's source, so what plays there is heard by the
  // microphone capture.
  auto player = server.spawn({"paplay", "--device", PulseServer::kMicFeed, tone.string()});
  const auto chunks = record_while(*stream, *player, 500ms);
  ASSERT_EQ(player->wait_for(0ms), 0);

  // One second of tone touches 10 or 11 chunks; the ones wholly inside it show the RMS of a 0.5
  // sine, about 0.354.
  std::vector<std::size_t> touched;
  // A chunk counts as touched by the tone when its RMS is above 0.01; silence stays well below
  // that.
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (rms(chunks[i].samples) > 0.01f) touched.push_back(i);
  ASSERT_GE(touched.size(), 10u);
  EXPECT_LE(touched.size(), 11u);
  // The touched chunks must form one unbroken run of indices.
  EXPECT_EQ(touched.back() - touched.front() + 1, touched.size()) << "the tone came back with gaps";
  // The first and last touched chunks hold the tone only in part, so only the chunks between them
  // are checked against 0.3536.
  for (std::size_t i = touched.front() + 1; i < touched.back(); ++i)
    EXPECT_NEAR(rms(chunks[i].samples), 0.3536f, 0.01f) << "chunk " << i;
  const auto span = signal_span(joined(chunks), 1e-3f);
  ASSERT_TRUE(span.has_value());
  // One second is 16000 samples at 16 kHz, allowed to be off by one chunk.
  EXPECT_NEAR(double(span->second - span->first), 16000.0, double(kChunkSamples));
}

TEST_F(PulseCapture, DroppingTheStreamReleasesTheRecordingStream) {
  PulseServer& server = this->server();
  for (bool microphone : {true, false}) {
    SCOPED_TRACE(microphone ? "microphone" : "loopback");
    {
      // The stream is dropped at the end of this block, before the polling below.
      auto stream = capture(microphone);
      ASSERT_TRUE(stream.has_value()) << stream.error().display();
      EXPECT_TRUE(next_within(*stream, 10s).has_value());
      // Exactly one recording stream while the capture lives.
      EXPECT_EQ(server.recording_streams().size(), 1u);
    }
    bool released = false;
    // Polls up to 100 times at 100 ms, about 10 s, for the server to drop the stream.
    for (int i = 0; i < 100 && !released; ++i) {
      released = server.recording_streams().empty();
      if (!released) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(released) << "the server still serves a recording stream";
  }
}

// What a line of `recording_streams` names (index, source, client, driver, sample spec).
struct RecordingStream {
  // Both fields stay -1 when the line cannot be parsed.
  int source = -1;
  int client = -1;
};
RecordingStream parse_stream(const std::string& line) {
  std::istringstream fields(line);
  std::string index;
  RecordingStream s;
  // The first field, the stream's index, is read and thrown away.
  fields >> index >> s.source >> s.client;
  return s;
}

TEST_F(PulseCapture, BothCapturesAndTheDeviceNamesShareOneConnection) {
  PulseServer& server = this->server();
  auto mic = capture(true);
  ASSERT_TRUE(mic.has_value()) << mic.error().display();
  auto loop = capture(false);
  ASSERT_TRUE(loop.has_value()) << loop.error().display();
  EXPECT_EQ(default_device_names().loopback, PulseServer::kSpeakersDescription);
  const auto lines = server.recording_streams();
  ASSERT_EQ(lines.size(), 2u);
  const RecordingStream a = parse_stream(lines[0]), b = parse_stream(lines[1]);
  // Equal client indexes mean that both recording streams came through one connection.
  EXPECT_EQ(a.client, b.client) << "each capture has a connection of its own";
  // Compared as sets, since the order of the server's lines is not assumed.
  EXPECT_EQ(std::set<int>({a.source, b.source}),
            std::set<int>(
                {server.index_of("sources", PulseServer::kMicrophone),
                 server.index_of("sources", std::string(PulseServer::kSpeakers) + ".monitor")}));
  // Both run on, side by side on the one loop.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(next_within(*mic, 10s).has_value()) << "the microphone stalled";
    ASSERT_TRUE(next_within(*loop, 10s).has_value()) << "the loopback stalled";
  }
}

TEST_F(PulseCapture, LosingTheServerEndsTheStreamWithOneErrorLine) {
  PulseServer& server = this->server();
  auto stream = capture(true);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(next_within(*stream, 10s).has_value());

  // Capturing starts before the server stops, so the error line is caught.
  testing::internal::CaptureStderr();
  server.stop();
  bool ended = false;
  // Queued chunks are read first; up to 400 reads of 10 s each until the stream reports its end.
  for (int i = 0; i < 400 && !ended; ++i) ended = !next_within(*stream, 10s).has_value();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  const std::string prefix = "tavik-audio: stream error: ";
  // `rfind(prefix, 0) == 0` means the output starts with the prefix; the `find` from position 1
  // checks that it appears only once.
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_EQ(err.find(prefix, 1), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(PulseCaptureWithout, MissingDevicesAndServerGiveTheDeviceMessages) {
  struct Case {
    const char* name;
    std::optional<PulseServer::Options> server;  // none: no server at all
  };
  const std::vector<Case> cases = {
      {"no server", std::nullopt},
      {"a server without sinks or sources", PulseServer::Options{false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolm::test::TempDir nowhere;
    tolm::test::ScopedEnv env;
    // Each case has its own server, or none, and its own environment, both undone when the
    // iteration ends.
    std::unique_ptr<PulseServer> server;
    if (c.server) {
      server = std::make_unique<PulseServer>(*c.server);
    } else {
      // Points the client at a socket path in an empty folder, where no daemon listens.
      env.set("PULSE_SERVER", "unix:" + (nowhere.path() / "native").string());
    }
    auto mic = start_capture(true);
    ASSERT_FALSE(mic.has_value());
    EXPECT_EQ(mic.error().display(), "no default microphone");
    auto loop = start_capture(false);
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().display(), "no default output device for loopback");
    // Device names come back empty rather than as an error.
    auto names = default_device_names();
    EXPECT_EQ(names.microphone, std::nullopt);
    EXPECT_EQ(names.loopback, std::nullopt);
  }
}

TEST_F(PulseCapture, DeviceNamesAreTheDescriptions) {
  // Called only to start the daemon.
  server();
  auto names = default_device_names();
  EXPECT_EQ(names.loopback, PulseServer::kSpeakersDescription);
  ASSERT_TRUE(names.microphone.has_value());
  EXPECT_NE(names.microphone->find("Tolm Test Microphone"), std::string::npos) << *names.microphone;
}

// The source a recording stream of the daemon reads (its source index), or -1.
int recorded_source(PulseServer& server) {
  auto streams = server.recording_streams();
  // Any count but one gives -1.
  if (streams.size() != 1) return -1;
  // index, source, client, driver, sample spec
  std::istringstream fields(streams.front());
  std::string index;
  int source = -1;
  fields >> index >> source;
  return source;
}

// Uses the same 0.01 RMS threshold as the tone checks.
bool any_sound(const std::vector<AudioChunk>& chunks) {
  for (const auto& c : chunks)
    if (rms(c.samples) > 0.01f) return true;
  return false;
}

TEST_F(PulseCapture, AMonitorIsNeverTheMicrophone) {
  {
    SCOPED_TRACE("the default source is another output's monitor, a real input exists");
    PulseServer& server = this->server();
    // Makes the speakers' monitor the default source while a real microphone exists.
    ASSERT_EQ(
        server
            .run({"pactl", "set-default-source", std::string(PulseServer::kSpeakers) + ".monitor"})
            .status,
        0);
    auto names = default_device_names();
    EXPECT_EQ(names.microphone, PulseServer::kMicrophoneDescription);
    auto stream = capture(true);
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    ASSERT_TRUE(next_within(*stream, 10s).has_value());
    // The capture records the real microphone, not the monitor that is the default.
    EXPECT_EQ(recorded_source(server), server.index_of("sources", PulseServer::kMicrophone));
  }
  {
    SCOPED_TRACE("no input device: the server's default source is the speakers' monitor");
    // A server with speakers but no input device.
    PulseServer server(PulseServer::Options{true, false});
    auto info = server.run({"pactl", "info"});
    ASSERT_NE(
        info.output.find(std::string("Default Source: ") + PulseServer::kSpeakers + ".monitor"),
        std::string::npos)
        << info.output;
    auto mic = start_capture(true);
    ASSERT_FALSE(mic.has_value());
    EXPECT_EQ(mic.error().display(), "no default microphone");
    EXPECT_EQ(default_device_names().microphone, std::nullopt);
    auto loop = start_capture(false);
    // The loopback capture starts on its own even though the microphone cannot.
    EXPECT_TRUE(loop.has_value()) << "the interviewer's side runs on alone";
  }
}

// Waits until the one recording stream reads `source` (a source name); whether it came to.
bool comes_to_record(PulseServer& server, const std::string& source) {
  // -1 when no source of that name exists.
  const int wanted = server.index_of("sources", source);
  int recorded = -1;
  for (int i = 0; i < 100 && recorded != wanted; ++i) {
    // Sleeps only between reads: up to 100 reads over about 10 s.
    if (i > 0) std::this_thread::sleep_for(100ms);
    recorded = recorded_source(server);
  }
  // The check on `wanted` keeps an unknown name from matching the -1 that `recorded_source` gives
  // when it finds no single stream.
  return wanted >= 0 && recorded == wanted;
}

// Plays half a second of tone into `sink` while reading `stream`; whether any of it came back.
bool hears_tone_from(PulseServer& server, ChunkStream& stream, const std::string& sink) {
  const auto tone = server.dir() / "follow-tone.wav";
  // A stereo tone this time; a failed sox run counts as nothing heard.
  if (server
          .run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone.string(), "synth", "0.5",
                "sine", "440", "vol", "0.5"})
          .status != 0)
    return false;
  auto player = server.spawn({"paplay", "--device", sink, tone.string()});
  return any_sound(record_while(stream, *player, 500ms));
}

std::string default_sink(PulseServer& server) {
  auto r = server.run({"pactl", "get-default-sink"});
  // The server's answer ends in a newline, which is trimmed away.
  return std::string(text::trim(r.output));
}

TEST_F(PulseCapture, LoopbackFollowsTheNewOutputWhenItsDeviceGoesAndNeverAnInput) {
  PulseServer& server = this->server();
  // A second output exists so that the loopback has somewhere to go when the speakers are removed.
  ASSERT_EQ(server
                .run({"pactl", "load-module", "module-null-sink", "sink_name=tolm_headphones",
                      "rate=44100", "channels=2"})
                .status,
            0);
  auto stream = capture(false);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(next_within(*stream, 10s).has_value());

  testing::internal::CaptureStderr();
  // The module that made the speakers' sink, found by its `sink_name=` argument; unloading it
  // removes that sink.
  const int speakers =
      server.index_of("modules", std::string("sink_name=") + PulseServer::kSpeakers);
  ASSERT_GE(speakers, 0);
  ASSERT_EQ(server.run({"pactl", "unload-module", std::to_string(speakers)}).status, 0);
  // The server picks the new default output; the stream records its monitor, not the
  // microphone the server would have moved it to.
  const std::string output = default_sink(server);
  // The server has chosen another output as the default.
  ASSERT_NE(output, PulseServer::kSpeakers);
  EXPECT_TRUE(comes_to_record(server, output + ".monitor"))
      << "the loopback stream records another source";

  // What the new output plays comes back; the stream never ended.
  EXPECT_TRUE(hears_tone_from(server, *stream, output));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("tavik-audio: output device gone, loopback now records "));
  // Exactly one line is written for the move.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A headset plugged in mid-call: the default output or input moves to it while listening, and
// back when it is unplugged. The capture follows each time, and a monitor made the default
// source never becomes the microphone.
TEST_F(PulseCapture, ChangesOfTheDefaultDevicesWhileListeningAreFollowed) {
  struct Case {
    const char* name;
    bool microphone;
    // The microphone case needs two modules: a sink to play into and a virtual source that records
    // its monitor.
    std::vector<std::vector<std::string>> plug;  // pactl commands that add the headset
    std::string set_default;                     // the pactl command that makes it the default
    std::string headset;                         // what the default becomes
    std::string records;                         // the source the capture then records
    std::string played;                          // the sink whose sound it then hears
    std::string lines;
  };
  const Case cases[] = {
      {"loopback",
       false,
       {{"pactl", "load-module", "module-null-sink", "sink_name=tolm_headphones", "rate=44100",
         "channels=2", "sink_properties=device.description=Headphones"}},
       "set-default-sink",
       "tolm_headphones",
       "tolm_headphones.monitor",
       "tolm_headphones",
       "tavik-audio: default output changed, loopback now records Headphones\n"},
      {"microphone",
       true,
       {{"pactl", "load-module", "module-null-sink", "sink_name=tolm_headset_feed", "rate=16000",
         "channels=1"},
        {"pactl", "load-module", "module-virtual-source", "source_name=tolm_headset",
         "master=tolm_headset_feed.monitor", "source_properties=device.description=Headset"}},
       "set-default-source",
       "tolm_headset",
       "tolm_headset",
       "tolm_headset_feed",
       "tavik-audio: default input changed, microphone now records Headset\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case, so devices loaded in one case do not carry over to the next.
    PulseServer server;
    auto stream = capture(c.microphone);
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    ASSERT_TRUE(next_within(*stream, 10s).has_value());
    // Where each kind of capture starts: the microphone source, or the speakers' monitor.
    const std::string first = c.microphone ? std::string(PulseServer::kMicrophone)
                                           : std::string(PulseServer::kSpeakers) + ".monitor";
    ASSERT_TRUE(comes_to_record(server, first));

    testing::internal::CaptureStderr();
    for (const auto& command : c.plug) ASSERT_EQ(server.run(command).status, 0);
    ASSERT_EQ(server.run({"pactl", c.set_default, c.headset}).status, 0);
    EXPECT_TRUE(comes_to_record(server, c.records)) << "the capture stayed on the old device";
    EXPECT_TRUE(hears_tone_from(server, *stream, c.played));
    if (c.microphone) {
      // Makes the speakers' monitor the default source; the microphone capture must stay on the
      // headset.
      ASSERT_EQ(server
                    .run({"pactl", "set-default-source",
                          std::string(PulseServer::kSpeakers) + ".monitor"})
                    .status,
                0);
      EXPECT_TRUE(hears_tone_from(server, *stream, c.played));
      EXPECT_TRUE(comes_to_record(server, c.records)) << "a monitor became the microphone";
    }

    // Unplugged: back to what the server makes the default, the stream still running.
    const int module = server.index_of(
        "modules", c.microphone ? "source_name=tolm_headset" : "sink_name=tolm_headphones");
    ASSERT_GE(module, 0);
    ASSERT_EQ(server.run({"pactl", "unload-module", std::to_string(module)}).status, 0);
    // The microphone goes back to the test microphone; the loopback goes to whichever sink the
    // server makes the default.
    const std::string back =
        c.microphone ? std::string(PulseServer::kMicrophone) : default_sink(server) + ".monitor";
    EXPECT_TRUE(comes_to_record(server, back));
    const std::string back_played =
        c.microphone ? std::string(PulseServer::kMicFeed) : default_sink(server);
    EXPECT_TRUE(hears_tone_from(server, *stream, back_played));
    const std::string err = testing::internal::GetCapturedStderr();
    // The default-change line comes first; the device-gone line may come later, so it is only
    // looked for.
    EXPECT_TRUE(err.starts_with(c.lines)) << err;
    EXPECT_NE(err.find(c.microphone ? "input device gone, microphone now records "
                                    : "output device gone, loopback now records "),
              std::string::npos)
        << err;
  }
}

TEST_F(PulseCapture, ADeviceThatGoesWithNothingToFollowEndsTheStreamWithOneErrorLine) {
  struct Case {
    const char* name;
    bool microphone;
    std::string module;  // what goes away
    std::string line;
  };
  const Case cases[] = {
      {"loopback, the only output goes", false, std::string("sink_name=") + PulseServer::kSpeakers,
       "tavik-audio: stream error: output device gone and no other output to follow\n"},
      {"microphone, the input goes", true,
       std::string("source_name=") + PulseServer::kMicrophone + " ",
       "tavik-audio: stream error: input device gone and no other input to follow\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a microphone there is no second output (its feed) to follow.
    PulseServer server(PulseServer::Options{true, c.microphone});
    auto stream = capture(c.microphone);
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    ASSERT_TRUE(next_within(*stream, 10s).has_value());
    const int module = server.index_of("modules", c.module);
    ASSERT_GE(module, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(server.run({"pactl", "unload-module", std::to_string(module)}).status, 0);
    bool ended = false;
    // The stream must end once its queued chunks are read.
    for (int i = 0; i < 400 && !ended; ++i) ended = !next_within(*stream, 10s).has_value();
    EXPECT_TRUE(ended);
    // Nothing but the single error line reaches stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

// A backend whose server stalls right before the stream is built.
class StallingBackend final : public ForwardingBackend {
 public:
  explicit StallingBackend(PulseServer& server) : server_(server) {}
  Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                               const DeviceConfig& config,
                                                               DataCallback on_data,
                                                               ErrorCallback on_error) override {
    // The stall happens after connecting and choosing the device, so only the stream set-up meets
    // a silent server.
    server_.stall();
    return ForwardingBackend::build_input_stream(device, config, std::move(on_data),
                                                 std::move(on_error));
  }

 private:
  PulseServer& server_;
};

TEST(PulseCaptureStalled, AServerThatNeverAnswersEndsTheStartWithTheCaptureError) {
  struct Case {
    const char* name;
    bool stall_before_connecting;
    std::string error;
  };
  const Case cases[] = {
      {"stalled before the connection", true, "no default microphone"},
      {"stalled while the stream is set up", false, "open audio stream: Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PulseServer server;
    // Stalled before connecting, the plain PulseAudio backend fails while looking for the device,
    // hence "no default microphone".
    if (c.stall_before_connecting) server.stall();
    BackendFactory make = [&] { return std::make_unique<StallingBackend>(server); };
    if (c.stall_before_connecting) make = &make_pulse_backend;
    // The start runs on a thread of its own so that a start that waits on fails the test instead
    // of hanging it (the thread is left behind then). Each wait on the server is limited to 5 s;
    // without that limit the client library gives up on a reply only after 30 s, per request.
    auto result = std::make_shared<std::promise<std::expected<ChunkStream, AppError>>>();
    auto done = result->get_future();
    testing::internal::CaptureStderr();
    std::thread([result, make] { result->set_value(start_capture(true, make)); }).detach();
    // The 20 s bound leaves room for the 5 s limits on each wait on the server.
    const bool returned = done.wait_for(20s) == std::future_status::ready;
    // What the stalled start writes to stderr is captured and dropped.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(returned) << "start_capture still waits for the stalled server";
    auto r = done.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    // Resumed so the server can shut down when this iteration ends.
    server.resume();
  }
}

}  // namespace
}  // namespace tolm::speech

namespace tolm::speech {
namespace {

// Also for /proc files of processes that may end while they are read.
std::string read_text(const std::filesystem::path& p) {
  // A file that cannot be read, such as one of a process that has ended, reads as empty.
  return paths::read_file(p).value_or("");
}

TEST(WithPulseScript, RunsTheCommandAgainstAPrivateDaemonAndStopsIt) {
  const char* src = std::getenv("TOLM_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  tolm::test::TempDir dir;
  const auto out = dir.path() / "out.log";
  // The command exits with 3 so the test can see that the script passes its status on; all output
  // goes to `out`.
  tolm::test::ChildProcess run({std::string(src) + "/scripts/with-pulse", "sh", "-c",
                                "pactl info && echo \"server=$PULSE_SERVER\" && exit 3"},
                               out);
  ASSERT_EQ(run.wait_for(60s), 3) << "the command's status is passed on\n" << read_text(out);
  const std::string text = read_text(out);
  EXPECT_NE(text.find("Default Sink: tolm_speakers"), std::string::npos) << text;
  EXPECT_NE(text.find("Default Source: tolm_mic\n"), std::string::npos) << text;

  const auto at = text.find("server=unix:");
  ASSERT_NE(at, std::string::npos) << text;
  // 12 is the length of "server=unix:"; the socket path runs from there to the end of the line.
  const std::string socket = text.substr(at + 12, text.find('\n', at) - at - 12);
  // The daemon's folder is the one that holds its socket.
  const auto daemon_dir = std::filesystem::path(socket).parent_path().string();
  EXPECT_FALSE(std::filesystem::exists(daemon_dir)) << "the daemon's folder outlived the command";
  // The daemon was started with its script inside that folder: no process may still name it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string cmdline = read_text(entry.path() / "cmdline");
    EXPECT_EQ(cmdline.find(daemon_dir), std::string::npos)
        << "process " << entry.path().filename() << " still runs from " << daemon_dir;
  }
}

}  // namespace
}  // namespace tolm::speech

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {

// A private PulseAudio daemon for one test: null sink `kSpeakers` (48 kHz stereo) is the default
// sink, and the virtual source `kMicrophone` (44.1 kHz mono, a real input rather than a monitor)
// is the default source. It hears the monitor of null sink `kMicFeed`, so audio played into
// `kMicFeed` is what the microphone hears. The daemon's folders, its socket and its
// configuration live in a temporary folder; while the object lives PULSE_SERVER in this process
// points at it and nowhere else. Construct it on the test's main thread: the daemon is killed
// when the thread that started it ends, so a crashed test cannot leave it behind.
class PulseServer {
 public:
  static constexpr const char* kSpeakers = "tolm_speakers";
  static constexpr const char* kSpeakersDescription = "Tolm Test Speakers";
  static constexpr const char* kMicFeed = "tolm_mic_feed";
  static constexpr const char* kMicrophone = "tolm_mic";
  static constexpr const char* kMicrophoneDescription = "Tolm Test Microphone";

  struct Options {
    bool speakers = true;    // without it there is no default sink
    bool microphone = true;  // without it the default source is the speakers' monitor
  };

  PulseServer();
  explicit PulseServer(
      Options options);  // throws std::runtime_error when the daemon will not start
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs a client (pactl, paplay, ...) against this daemon, killed after `limit`.
  CommandResult run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Starts a client against this daemon without waiting for it.
  std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv);

  // Lines of `pactl list short source-outputs` that belong to clients: the recording streams the
  // daemon serves.
  std::vector<std::string> recording_streams();

  // Ends the daemon now (the tests of a lost server use it); the destructor does it otherwise.
  void stop();
  // Stops the daemon in its tracks (SIGSTOP): it keeps its socket but answers nothing until
  // `resume`. `stop` and the destructor resume it first.
  void stall();
  void resume();

  // The index in `pactl list short <kind>` of the entry named `needle` (for "modules", the first
  // whose line holds it); -1 when there is none.
  int index_of(const std::string& kind, const std::string& needle);

 private:
  std::map<std::string, std::optional<std::string>> client_env() const;

  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  ScopedEnv env_;
  int spawned_ = 0;
  bool stalled_ = false;
};

}  // namespace tolm::test

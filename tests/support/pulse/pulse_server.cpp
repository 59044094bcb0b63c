/*
 * Builds a private PulseAudio daemon for one test from a generated startup script, then polls
 * until a pactl client gets an answer. Every client that run or spawn starts gets the environment
 * from client_env and a numbered log in the daemon's folder. stall and resume send SIGSTOP and
 * SIGCONT to the daemon and record this in stalled_, which stop checks before ending it. index_of
 * and recording_streams parse pactl's short listings.
 */
#include "tests/support/pulse/pulse_server.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

PulseServer::PulseServer() : PulseServer(Options{}) {}

PulseServer::PulseServer(Options options) {
  const fs::path socket = dir() / "native";
  address_ = "unix:" + socket.string();
  std::string script = ".fail\n";  // any failing line ends the daemon, so the test hears of it
  if (options.speakers) {
    script += std::string("load-module module-null-sink sink_name=") + kSpeakers +
              " rate=48000 channels=2 sink_properties='device.description=\"" +
              kSpeakersDescription + "\"'\n";
  }
  if (options.microphone) {
    // A real input, as a sound card's (not a monitor), that hears what is played into the feed.
    script += std::string("load-module module-null-sink sink_name=") + kMicFeed +
              " rate=44100 channels=1 sink_properties='device.description=\"Tolm Test Microphone "
              "Feed\"'\n";
    // Loaded after the feed because master names the feed's monitor source, which exists only once
    // the feed's null sink is loaded; in the other order the line would fail and, under .fail, end
    // the daemon.
    script += std::string("load-module module-virtual-source source_name=") + kMicrophone +
              " master=" + kMicFeed + ".monitor source_properties='device.description=\"" +
              kMicrophoneDescription + "\"'\n";
  }
  // Defaults are set only for devices that were loaded, since naming an absent one would fail the
  // script.
  if (options.speakers) script += std::string("set-default-sink ") + kSpeakers + "\n";
  if (options.microphone) script += std::string("set-default-source ") + kMicrophone + "\n";
  // The socket comes last: once a client gets in, every device is in place.
  script +=
      "load-module module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1\n";
  write_file(dir() / "default.pa", script);
  write_file(dir() / "client.conf", "autospawn = no\n");
  fs::create_directories(dir() / "runtime");
  fs::create_directories(dir() / "state");

  // Root gets a warning, not a refusal, in per-user mode; no D-Bus, no X11, nothing shared.
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", dir().string()},
      {"XDG_RUNTIME_DIR", (dir() / "runtime").string()},
      {"XDG_CONFIG_HOME", (dir() / "config").string()},
      {"PULSE_RUNTIME_PATH", (dir() / "runtime").string()},
      {"PULSE_STATE_PATH", (dir() / "state").string()},
      {"PULSE_CLIENTCONFIG", (dir() / "client.conf").string()},
      {"PULSE_SERVER", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
  };
  // -n skips the system's default script so only the generated default.pa given by -F loads; an
  // exit idle time of -1 keeps the daemon up with no clients.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                               "--disallow-exit", "--use-pid-file=no", "--disable-shm=yes",
                               "--log-target=stderr", "-F", (dir() / "default.pa").string()},
      dir() / "daemon.log", env);

  // Set after the daemon starts, which gets its own environment; from here on, clients this
  // process starts itself find this daemon.
  env_.set("PULSE_SERVER", address_);
  env_.set("PULSE_CLIENTCONFIG", (dir() / "client.conf").string());

  // Ready once a client gets an answer; generous for slow machines, bounded all the same.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Each pass throws with the log if the daemon already exited; otherwise the socket must exist
  // and pactl info must succeed. pactl has its own 10 s limit, so an attempt begun just before the
  // 30 s deadline can stretch the wait to about 40 s.
  while (true) {
    if (daemon_->wait_for(0ms))
      throw std::runtime_error("pulseaudio ended at start:\n" + read_all(dir() / "daemon.log"));
    if (fs::exists(socket) && run({"pactl", "info"}, 10s).status == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Ended here before throwing, because the destructor does not run when a constructor throws.
      daemon_->stop();
      throw std::runtime_error("pulseaudio did not answer:\n" + read_all(dir() / "daemon.log"));
    }
    std::this_thread::sleep_for(50ms);
  }
}

PulseServer::~PulseServer() {
  stop();
}

void PulseServer::stop() {
  // Resumed first: a stopped process leaves most signals pending until SIGCONT, so it could not
  // act on being ended.
  resume();
  if (daemon_) daemon_->stop();
}

void PulseServer::stall() {
  // stalled_ is set only when the signal went through, so resume sends SIGCONT only after a stall
  // that took effect.
  if (daemon_ && daemon_->pid() > 0 && ::kill(daemon_->pid(), SIGSTOP) == 0) stalled_ = true;
}

void PulseServer::resume() {
  if (stalled_ && daemon_ && daemon_->pid() > 0) ::kill(daemon_->pid(), SIGCONT);
  // Cleared in every case, so a second resume, or one without a stall, sends nothing.
  stalled_ = false;
}

int PulseServer::index_of(const std::string& kind, const std::string& needle) {
  CommandResult r = run({"pactl", "list", "short", kind}, 10s);
  if (r.status != 0) throw std::runtime_error("pactl failed: " + r.output);
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string index, name;
    // Takes the first two whitespace-separated fields, the index and the name.
    fields >> index >> name;
    // Module lines name the module's kind and carry its arguments later on, so any part of the
    // line matches: index_of("modules", kMicFeed) matches both the null sink with
    // sink_name=tolm_mic_feed and the virtual source whose master names its monitor, and whichever
    // pactl lists first wins.
    if (name == needle || (kind == "modules" && line.find(needle) != std::string::npos))
      return std::stoi(index);
  }
  return -1;
}

std::map<std::string, std::optional<std::string>> PulseServer::client_env() const {
  // HOME points into the daemon's folder so clients look for their configuration there too.
  return {{"PULSE_SERVER", address_},
          {"PULSE_CLIENTCONFIG", (dir() / "client.conf").string()},
          {"HOME", dir().string()}};
}

std::unique_ptr<ChildProcess> PulseServer::spawn(const std::vector<std::string>& argv) {
  // spawned_ is shared with run, so consecutive clients write client-N.log with N rising by one
  // and no log is overwritten.
  const fs::path out = dir() / ("client-" + std::to_string(++spawned_) + ".log");
  return std::make_unique<ChildProcess>(argv, out, client_env());
}

CommandResult PulseServer::run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit) {
  const fs::path out = dir() / ("client-" + std::to_string(++spawned_) + ".log");
  return run_command(argv, out, {.env = client_env()}, limit);
}

std::vector<std::string> PulseServer::recording_streams() {
  CommandResult r = run({"pactl", "list", "short", "source-outputs"}, 10s);
  if (r.status != 0) throw std::runtime_error("pactl failed: " + r.output);
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  // Clients' streams only: the virtual microphone reads its master through a stream of its own.
  for (std::string line; std::getline(in, line);)
    if (line.find("protocol-native") != std::string::npos) lines.push_back(line);
  return lines;
}

}  // namespace tolm::test

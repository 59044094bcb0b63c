#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {

// A Secret Service for one test: gnome-keyring's secrets component with a home of its own in a
// temporary folder, on a private D-Bus session bus. While the object lives,
// DBUS_SESSION_BUS_ADDRESS in this process points at that bus, so libsecret reaches this keyring
// and nothing else. Nothing on the bus can be started on demand: no other keyring and no password
// prompt appear, so a locked or missing keyring fails at once instead of waiting for a user.
//
// The bus is one per test process, started with the first keyring and ended when the process
// exits: GLib keeps one session connection per process for good, so a second bus could never be
// reached. Each keyring daemon ends with its object, and libsecret lets go of it then. Construct
// keyrings on the test's main thread (the daemons die with the thread that started them) and
// before anything in the process opens the session bus; the constructor refuses to run when the
// process's session connection is on another bus.
class KeyringDaemon {
 public:
  struct Options {
    // With it the login keyring is created with a random password and unlocked, and it is the
    // default collection. Without it there is no collection at all: stores to the default
    // collection fail and lookups find nothing.
    bool unlock = true;
    // Without it the bus alone: no Secret Service on it and none to start, as on a system where
    // none is installed. The daemon's own operations (pause, lock, ...) are not for such a bus.
    bool daemon = true;
  };

  KeyringDaemon();
  explicit KeyringDaemon(Options options);  // throws std::runtime_error when it will not start
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  const std::string& bus_address() const { return bus_address_; }
  // The daemon's home ("home") and its log.
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The keyring daemon's process, for tests that signal it themselves.
  pid_t daemon_pid() const;

  // SIGSTOP to the daemon; returns once it has stopped. Calls to it then wait for D-Bus's time
  // limit (25 s by default).
  void pause();
  // SIGCONT; returns once it runs again.
  void resume();
  // Locks the default collection, as a screen lock would.
  void lock();
  // Ends the keyring daemon; the bus stays, so clients find no Secret Service on it.
  void stop_daemon();

  // Environment for child processes that should use this keyring.
  std::map<std::string, std::optional<std::string>> client_env() const;
  // Runs a client (secret-tool, ...) against this bus, killed after `limit`.
  CommandResult run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                    std::optional<std::string> input = std::nullopt);

 private:
  TempDir dir_;
  std::string bus_address_;
  std::unique_ptr<ChildProcess> daemon_;
  ScopedEnv env_;
  int spawned_ = 0;
};

}  // namespace tolm::test

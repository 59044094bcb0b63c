/*
 * Starts a gnome-keyring secrets daemon for each test on a private dbus-daemon session bus that
 * the whole process shares, and points the process's session connection at that bus. SessionBus is
 * a function-local singleton: it writes a minimal bus config into a temporary folder, launches
 * dbus-daemon, and polls until a direct connection succeeds. That control connection then serves
 * every readiness check and the Lock call. KeyringDaemon launches the daemon with its own home and
 * runtime folders and polls until the secrets name is owned by that exact child (and, when
 * unlocking, until a default collection exists). Only then does it set DBUS_SESSION_BUS_ADDRESS
 * and bind GLib's shared session connection, since g_bus_get_sync reads that variable.
 */
#include "tests/support/keyring/keyring_daemon.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <random>
#include <stdexcept>
#include <thread>

#include "base/paths.h"

namespace tolm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
// Per-call D-Bus timeout in milliseconds, passed to every g_dbus_connection_call_sync.
constexpr int kCallLimitMs = 10000;

// Only what a session bus needs, and no service folder: nothing is started on demand.
std::string bus_config(const fs::path& socket) {
  // The policy lets any connection own any name and send anywhere, so gnome-keyring can claim the
  // secrets name. The socket path is spliced into the listen element.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// Returns 24 hex digits, one per draw from std::random_device. With --unlock, the daemon reads
// this password on its standard input.
std::string random_password() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 24; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

// A missing or unreadable log yields an empty string, so error messages can still be built.
std::string log_of(const fs::path& p) {
  return paths::read_file(p).value_or("");
}

// One method call; the reply, or nothing with the error's text in `error`.
GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* params, const char* reply_type, std::string& error) {
  // GLib checks the reply against reply_type and reports a mismatch as an error. On success
  // `error` is left as it was, so it may still hold an earlier failure. The caller owns the
  // returned variant and must unref it.
  GError* e = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(c, dest, path, iface, method, params, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &e);
  if (!r) {
    error = e ? e->message : "unknown error";
    g_clear_error(&e);
  }
  return r;
}

// The default collection's object path; "/" when there is none.
std::string default_collection(GDBusConnection* c, std::string& error) {
  GVariant* r = call(c, kSecrets, kSecretsPath, kServiceInterface, "ReadAlias",
                     g_variant_new("(s)", "default"), "(o)", error);
  // An empty string means the call failed and "/" means no default alias. Callers treat both as
  // "no collection" by testing size() > 1.
  if (!r) return {};
  const char* path = nullptr;
  // "&o" borrows the string from r, so it is copied before r is released.
  g_variant_get(r, "(&o)", &path);
  std::string out = path;
  g_variant_unref(r);
  return out;
}

// The process id of the Secret Service's owner on the bus; -1 when there is none.
pid_t owner_pid(GDBusConnection* c, std::string& error) {
  constexpr const char* kBus = "org.freedesktop.DBus";
  // Two steps: the bus reports the name's unique owner, and then the pid behind that connection.
  GVariant* r = call(c, kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner",
                     g_variant_new("(s)", kSecrets), "(s)", error);
  if (!r) return -1;
  const char* owner = nullptr;
  g_variant_get(r, "(&s)", &owner);
  GVariant* p = call(c, kBus, "/org/freedesktop/DBus", kBus, "GetConnectionUnixProcessID",
                     g_variant_new("(s)", owner), "(u)", error);
  // r is released only here because `owner` points into it until the second call is made.
  g_variant_unref(r);
  if (!p) return -1;
  guint32 pid = 0;
  g_variant_get(p, "(u)", &pid);
  g_variant_unref(p);
  return static_cast<pid_t>(pid);
}

// The process's private session bus, started on first use and ended at exit.
class SessionBus {
 public:
  // Built on the first call; the destructor runs at process exit, which closes the control
  // connection.
  static SessionBus& get() {
    static SessionBus bus;
    return bus;
  }

  const std::string& address() const { return address_; }
  GDBusConnection* control() const { return control_; }

  // Binds the process's shared session connection to this bus (once) and keeps it: GLib would
  // otherwise end the process when the bus goes at exit.
  void bind_session() {
    // g_bus_get_sync returns the process-wide session connection, which is created on first use
    // from the environment. Comparing the server GUIDs of both connections proves they reach the
    // same bus.
    if (!session_) {
      GError* e = nullptr;
      session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
      if (!session_) {
        std::string text = e ? e->message : "unknown error";
        g_clear_error(&e);
        throw std::runtime_error("no session bus connection: " + text);
      }
      // Left unreleased on purpose: it must outlive the bus, which ends at exit.
      g_dbus_connection_set_exit_on_close(session_, FALSE);
    }
    if (std::string(g_dbus_connection_get_guid(session_)) != g_dbus_connection_get_guid(control_))
      throw std::runtime_error(
          "this process already has a session bus connection elsewhere; make the keyring first");
  }

  ~SessionBus() {
    if (control_) {
      g_dbus_connection_close_sync(control_, nullptr, nullptr);
      g_object_unref(control_);
    }
  }

 private:
  // Polls every 50 ms. An existing socket does not yet mean the daemon accepts connections, so the
  // last connection error is kept for the timeout message. A daemon that exits throws at once,
  // with its log.
  SessionBus() {
    const fs::path socket = dir_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    write_file(dir_.path() / "bus.conf", bus_config(socket));
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon",
                                 "--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork",
                                 "--nopidfile", "--nosyslog"},
        dir_.path() / "bus.log");
    // Generous for a loaded machine, bounded all the same.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string error;
    while (true) {
      if (daemon_->wait_for(0ms))
        throw std::runtime_error("dbus-daemon ended:\n" + log_of(dir_.path() / "bus.log"));
      if (fs::exists(socket)) {
        GError* e = nullptr;
        // The flags make GLib authenticate and say Hello, so the connection gets a unique name and
        // can make bus calls.
        control_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (e) error = e->message;
        g_clear_error(&e);
        if (control_) return;
      }
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("dbus-daemon did not answer: " + error);
      std::this_thread::sleep_for(50ms);
    }
  }

  // Declared first, so it exists before the config is written and is destroyed after daemon_.
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  GDBusConnection* control_ = nullptr;  // ours, for readiness checks and locking
  GDBusConnection* session_ = nullptr;  // the process's shared one, held until exit
};

// Reads the state letter of /proc/<pid>/stat, which follows the parenthesised command name. rfind
// is used because the name may itself hold ')' or spaces. For "42 (gnome-keyring-d) T 1", close+2
// lands on 'T'. It returns '?' when the file is unreadable or too short.
char process_state(pid_t pid) {
  const std::string stat =
      paths::read_file(fs::path("/proc") / std::to_string(pid) / "stat").value_or("");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Signals are delivered in their own time: waits, bounded, until the state is (or is not) `T`.
void wait_stopped(pid_t pid, bool stopped) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Loops while "is stopped" differs from the wanted state, checking every 5 ms for up to 10 s.
  while ((process_state(pid) == 'T') != stopped) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error(stopped ? "the keyring daemon did not stop"
                                       : "the keyring daemon did not continue");
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

KeyringDaemon::KeyringDaemon() : KeyringDaemon(Options{}) {}

KeyringDaemon::KeyringDaemon(Options options) {
  SessionBus& bus = SessionBus::get();
  bus_address_ = bus.address();
  // Bus-only mode: no daemon is started, so daemon_ stays null.
  if (!options.daemon) {
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    bus.bind_session();
    return;
  }

  const fs::path home = dir() / "home";
  fs::create_directories(home / ".local" / "share");
  fs::create_directories(dir() / "runtime");
  // Owner-only access (rwx------) on the runtime folder.
  fs::permissions(dir() / "runtime", fs::perms::owner_all);
  ChildProcess::Options daemon_options;
  daemon_options.env = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_RUNTIME_DIR", (dir() / "runtime").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GNOME_KEYRING_CONTROL", std::nullopt},
  };
  // Only the secrets component is run; --foreground keeps it as our child, so its pid can be
  // compared with the bus owner.
  std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (options.unlock) {
    argv.push_back("--unlock");
    daemon_options.input = random_password();  // read until end of input
  }
  daemon_ = std::make_unique<ChildProcess>(argv, dir() / "daemon.log", std::move(daemon_options));

  // Ready once the service is on the bus and, when unlocking, the login keyring is the default.
  // A keyring of an earlier object may still be leaving the bus: only ours may answer.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string error;
  while (true) {
    if (daemon_->wait_for(0ms))
      throw std::runtime_error("gnome-keyring-daemon ended:\n" + log_of(dir() / "daemon.log"));
    // A lingering daemon from an earlier object may still own the name, so readiness requires its
    // pid to be ours. When unlocking, a "/" alias (size 1) is not yet ready.
    bool ready = owner_pid(bus.control(), error) == daemon_->pid() &&
                 (!options.unlock || default_collection(bus.control(), error).size() > 1);
    if (ready) break;
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("gnome-keyring-daemon did not answer: " + error + "\n" +
                               log_of(dir() / "daemon.log"));
    std::this_thread::sleep_for(50ms);
  }

  // Set only after readiness. If the constructor throws earlier, the process environment is left
  // untouched.
  env_.set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  bus.bind_session();
}

// After the body, the members are destroyed in reverse order: env_, then daemon_, then dir_. The
// daemon therefore ends before its folder is removed.
KeyringDaemon::~KeyringDaemon() {
  // libsecret keeps its service object, with a session the next daemon would not know.
  secret_service_disconnect();
}

pid_t KeyringDaemon::daemon_pid() const {
  return daemon_->pid();
}

void KeyringDaemon::pause() {
  ::kill(daemon_->pid(), SIGSTOP);
  wait_stopped(daemon_->pid(), true);
}

void KeyringDaemon::resume() {
  ::kill(daemon_->pid(), SIGCONT);
  wait_stopped(daemon_->pid(), false);
}

// daemon_ is null in bus-only mode, hence the check.
void KeyringDaemon::stop_daemon() {
  if (daemon_) daemon_->stop();
}

// The Service's Lock takes an array of object paths and returns the locked paths plus a prompt
// path. A prompt of "/" means none was needed.
void KeyringDaemon::lock() {
  std::string error;
  const std::string path = default_collection(SessionBus::get().control(), error);
  // size() <= 1 covers both a failed lookup ("") and no default alias ("/").
  if (path.size() <= 1) throw std::runtime_error("no default collection to lock: " + error);
  const char* const paths[] = {path.c_str()};
  GVariant* objects = g_variant_new_objv(paths, 1);
  GVariant* r = call(SessionBus::get().control(), kSecrets, kSecretsPath, kServiceInterface, "Lock",
                     g_variant_new_tuple(&objects, 1), "(aoo)", error);
  if (!r) throw std::runtime_error("lock failed: " + error);
  const char* prompt = nullptr;
  // "@ao" with nullptr skips the locked-paths array; only the prompt path is read.
  g_variant_get(r, "(@ao&o)", nullptr, &prompt);
  const bool prompted = std::string(prompt) != "/";
  g_variant_unref(r);
  if (prompted) throw std::runtime_error("locking asked for a prompt");
}

std::map<std::string, std::optional<std::string>> KeyringDaemon::client_env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
}

CommandResult KeyringDaemon::run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit,
                                 std::optional<std::string> input) {
  // Each client gets its own numbered log: the first run writes client-1.log, the next
  // client-2.log.
  const fs::path out = dir() / ("client-" + std::to_string(++spawned_) + ".log");
  return run_command(argv, out, {.env = client_env(), .input = std::move(input)}, limit);
}

}  // namespace tolm::test

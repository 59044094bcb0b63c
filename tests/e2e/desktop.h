#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

// Helpers for desktop end-to-end tests, which run inside scripts/with-desktop: child processes
// with bounded waits, X queries through xdotool/xprop/xwininfo, and the test host's control
// socket.
namespace tolm::test::desktop {

using namespace std::chrono_literals;

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  ~Child();  // kills what is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code, or nothing when `limit` passed first (or the child died of a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs a command, returns its standard output (empty on failure); bounded by a time limit.
std::string capture(const std::string& shell_command, std::chrono::seconds limit = 10s);

// Polls `probe` every 50 ms until it returns true or `limit` passes.
template <class F>
bool eventually(F probe, std::chrono::milliseconds limit = 45s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    capture("sleep 0.05");
  }
}

// X window ids whose title is exactly `title`.
std::vector<std::string> windows_named(const std::string& title);
bool is_viewable(const std::string& xid);

// The test host's control connection. A request connects when there is no connection, and a
// connection that fails or times out is dropped, so a wait that repeats requests reconnects by
// itself: across a restart the socket's path stays, the listener behind it changes.
class Control {
 public:
  explicit Control(std::filesystem::path socket_path) : path_(std::move(socket_path)) {}
  ~Control();
  // Connects, retrying for at most `limit`.
  bool connect(std::chrono::milliseconds limit = 60s);
  void disconnect();
  // Runs an async function body in the page of window `label`; {ok: value} or {err: text}.
  json::Json js(const std::string& label, const std::string& body,
                std::chrono::milliseconds limit = 30s);
  // Calls a command as the page of window `label` would; the page's reply, {ok} or {err}, or an
  // empty object when the host did not answer.
  json::Json call(const std::string& label, const std::string& command,
                  const json::Json& args = json::Json::object(),
                  std::chrono::milliseconds limit = 30s);
  json::Json request(json::Json req, std::chrono::milliseconds limit = 30s);
  // The running copy's token (new for each exec of the host); empty when none answered in time.
  std::string token(std::chrono::milliseconds limit = 2s);
  // Waits until a copy with a token other than `old` answers; only a new token counts, never a
  // failed or timed-out request.
  bool wait_new_copy(const std::string& old, std::chrono::milliseconds limit = 60s);

 private:
  bool try_connect();

  std::filesystem::path path_;
  int fd_ = -1;
  int next_id_ = 1;
  std::string buffer_;
};

// Waits until `condition`, the body of a function that returns a boolean, holds in the page of
// window `label`. A probe may take all the time that is left: on a loaded machine one round trip
// to the page takes seconds, and probes cut shorter could miss a page that is ready.
bool page_holds(Control& control, const std::string& label, const std::string& condition,
                std::chrono::milliseconds limit);
// Waits until the page of window `label` has loaded with its bridge and the host's event recorder.
bool page_ready(Control& control, const std::string& label, std::chrono::milliseconds limit = 60s);

// A test host started for one test, with its control socket at
// $XDG_RUNTIME_DIR/tolm-<name>-control; it is killed with the object when it has not ended before.
// `env` is added to the test's environment; with `log`, the host's standard error goes there.
struct TestHost {
  TestHost(const std::string& binary, const std::string& name, std::vector<std::string> env = {},
           const std::string& log = "");
  // Waits until the page of each of `labels` is ready (page_ready).
  bool ready(std::initializer_list<const char*> labels = {"main"},
             std::chrono::milliseconds limit = 60s);
  // The X id of window `label`; 0 when the host has no such window.
  unsigned long xid(const std::string& label);

  std::string path;
  Child process;
  Control control;
};

// JavaScript prelude: `call(cmd, args)` posts one bridge call with this page's key.
inline constexpr const char* kCall =
    "const call = (cmd, args = {}, key = window.__TOLM__ && window.__TOLM__.key) => "
    "window.webkit.messageHandlers.tolm.postMessage({cmd, args, key})"
    ".then((r) => (typeof r === 'string' ? JSON.parse(r) : r));\n";

}  // namespace tolm::test::desktop

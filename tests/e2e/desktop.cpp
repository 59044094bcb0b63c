/*
 * Provides the helpers behind the desktop tests: a forked child in its own process group that is
 * killed and reaped at most once, shell commands run under `timeout` with their output collected,
 * X window queries built on those commands, and a line-based JSON client for the host's control
 * socket. Control keeps one connection and a buffer of unread bytes. Each request connects if
 * needed, tags itself with a fresh id, skips replies carrying other ids, and drops the connection
 * on any failure so the next request reconnects. TestHost computes the socket path first, then
 * starts the host and builds its Control from that path.
 */
#include "tests/e2e/desktop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

namespace tolm::test::desktop {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // putenv keeps the pointer itself; the child's copy of the caller's strings stays valid until
    // execvp replaces the image.
    for (const auto& kv : extra_env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  kill();
}

void Child::kill() {
  // pid_ is -1 after a failed fork; reaped_ prevents a second waitpid on a pid that may since have
  // been reused. The group is killed first, then the child itself, and it is waited for so it
  // leaves no zombie.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child ended by a signal is still reaped, yet yields nothing, the same as a timeout.
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(20'000);
  }
}

std::string capture(const std::string& shell_command, std::chrono::seconds limit) {
  // For a 10 s limit and "xwininfo -id 5" this runs "timeout 10 xwininfo -id 5 2>/dev/null"; only
  // standard output is read.
  std::string cmd =
      "timeout " + std::to_string(limit.count()) + " " + shell_command + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::vector<std::string> windows_named(const std::string& title) {
  std::istringstream in(capture("xdotool search --name '^" + title + "$'"));
  std::vector<std::string> ids;
  // The search ignores case; GTK's hidden group leader is called "tolm".
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && capture("xdotool getwindowname " + line) == title + "\n")
      ids.push_back(line);
  return ids;
}

bool is_viewable(const std::string& xid) {
  return capture("xwininfo -id " + xid).find("Map State: IsViewable") != std::string::npos;
}

Control::~Control() {
  disconnect();
}

void Control::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool Control::try_connect() {
  disconnect();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path was zero-filled and one byte is held back, so the copy stays terminated; longer paths
  // are cut to fit.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool Control::connect(std::chrono::milliseconds limit) {
  return eventually([&] { return try_connect(); }, limit);
}

json::Json Control::request(json::Json req, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  // The remaining time is clamped at zero; eventually runs its probe before checking the deadline,
  // so an expired request still tries to connect once.
  if (fd_ < 0 && !eventually([&] { return try_connect(); }, std::max(left(), 0ms)))
    return {{"err", "not connected"}};
  // Ids rise for the life of this Control, so a late reply to an earlier timed-out request is read
  // and discarded below.
  int id = next_id_++;
  req["id"] = id;
  std::string line = json::dump_compact(req) + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a partial send also counts
  // as failure.
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
    disconnect();
    return {{"err", "send failed"}};
  }
  while (true) {
    std::size_t nl;
    while ((nl = buffer_.find('\n')) != std::string::npos) {
      // Parsing without exceptions yields a discarded value for a malformed line, which is not an
      // object and is skipped.
      auto reply = json::Json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (reply.is_object() && reply.value("id", -1) == id) return reply;
    }
    if (left().count() <= 0) {
      // The copy behind this connection may be gone or wedged; the next request starts afresh.
      disconnect();
      return {{"err", "timed out"}};
    }
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or interruption loops back to the deadline check.
    if (::poll(&p, 1, int(left().count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      disconnect();
      return {{"err", "connection closed"}};
    }
    buffer_.append(buf, std::size_t(n));
  }
}

json::Json Control::js(const std::string& label, const std::string& body,
                       std::chrono::milliseconds limit) {
  return request({{"op", "js"}, {"label", label}, {"js", body}}, limit);
}

json::Json Control::call(const std::string& label, const std::string& command,
                         const json::Json& args, std::chrono::milliseconds limit) {
  auto r = request({{"op", "call"}, {"label", label}, {"cmd", command}, {"args", args}}, limit);
  // Unwraps the envelope: the value under "ok" is the page's own reply.
  return r.value("ok", json::Json::object());
}

std::string Control::token(std::chrono::milliseconds limit) {
  auto r = request({{"op", "token"}}, limit);
  auto t = r.value("ok", json::Json());
  return t.is_string() ? t.get<std::string>() : std::string();
}

bool Control::wait_new_copy(const std::string& old, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto t = token();
        // An empty token means a failed or timed-out request, so it never counts as a new copy.
        return !t.empty() && t != old;
      },
      limit);
}

bool page_holds(Control& control, const std::string& label, const std::string& condition,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  return eventually(
      [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At least 1 ms, so the last probe still gets one round through request rather than a zero
        // limit.
        auto r = control.js(label, condition, std::max(left, 1ms));
        return r.value("ok", json::Json(false)) == true;
      },
      limit);
}

bool page_ready(Control& control, const std::string& label, std::chrono::milliseconds limit) {
  return page_holds(control, label,
                    "return document.readyState === 'complete' && "
                    "typeof window.__TOLM__ === 'object' && "
                    "typeof window.__tolmTest === 'object';",
                    limit);
}

namespace {

std::vector<std::string> host_argv(const std::string& binary, const std::string& log) {
  if (log.empty()) return {binary};
  // The shell gets the binary as $0 and the log as $1, then execs, so the Child's pid becomes the
  // host's own.
  return {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", binary, log};
}

std::vector<std::string> with_control(std::vector<std::string> env, const std::string& path) {
  env.push_back("TOLM_TEST_CONTROL=" + path);
  return env;
}

std::string runtime_path(const std::string& name) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // With XDG_RUNTIME_DIR unset, name "x" gives "/tolm-x-control".
  return std::string(dir ? dir : "") + "/tolm-" + name + "-control";
}

}  // namespace

// Members initialise in declaration order (path, process, control), so path is set before the
// host's environment and the Control use it.
TestHost::TestHost(const std::string& binary, const std::string& name, std::vector<std::string> env,
                   const std::string& log)
    : path(runtime_path(name)),
      process(host_argv(binary, log), with_control(std::move(env), path)),
      control(path) {}

bool TestHost::ready(std::initializer_list<const char*> labels, std::chrono::milliseconds limit) {
  // Each label gets the full limit, so two labels can take up to twice it; the first label that is
  // not ready ends the wait.
  for (const char* label : labels)
    if (!page_ready(control, label, limit)) return false;
  return true;
}

unsigned long TestHost::xid(const std::string& label) {
  // Entries without an unsigned xid are skipped; no match gives 0.
  for (const auto& w : control.request({{"op", "windows"}}).value("ok", json::Json::array()))
    if (w.value("label", "") == label && w["xid"].is_number_unsigned())
      return w["xid"].get<unsigned long>();
  return 0;
}

}  // namespace tolm::test::desktop

/*
 * Keeps one running copy per id and user: the first copy to take an exclusive flock on a lock file
 * in a private folder binds a Unix socket and becomes Primary, while later copies connect, send
 * their arguments and working folder as compact JSON, shut their write side and wait for "ok",
 * becoming Secondary. serve runs a thread that accepts connections, checks the peer's user,
 * decodes each handover and calls the callback on that thread. release wakes and joins the thread,
 * removes a socket this copy bound, and closes the lock file, which frees the lock for the next
 * copy.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json.h"
#include "base/paths.h"

namespace tolm::shell {

namespace fs = std::filesystem;

namespace {

// read_all gives up once the buffer grows past this 1 MiB cap.
constexpr std::size_t kMaxMessage = 1 << 20;
// One deadline covers the whole read, so a peer that trickles bytes is still cut off after 2
// seconds.
constexpr auto kIoLimit = std::chrono::seconds(2);

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer that already closed give EPIPE instead of a SIGPIPE; a send of
    // zero bytes counts as failure so the loop cannot spin.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts down its side, with a size cap and a time limit.
std::optional<std::string> read_all(int fd) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + kIoLimit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out again each round, so EINTR retries and partial reads all count
    // against the same 2 seconds.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The peer's shutdown ends the message; a peer that sends nothing yields an empty string, not
    // nullopt.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// Connects and hands over; true when the running copy acknowledged.
bool hand_over(const fs::path& socket_path, const Handover& h) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto addr = socket_address(socket_path);
  // Shutting the write side is what lets the primary's read_all return; without it the primary
  // would wait out its time limit.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write_all(fd, encode_handover(h)) && ::shutdown(fd, SHUT_WR) == 0;
  if (ok) {
    auto ack = read_all(fd);
    // Any reply but exactly "ok", or none in time, counts as not handed over, and acquire then
    // tries again.
    ok = ack && *ack == "ok";
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string encode_handover(const Handover& h) {
  json::Json j = json::Json::object();
  j["args"] = h.args;
  j["cwd"] = h.cwd;
  return json::dump_compact(j);
}

Result<Handover> decode_handover(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return fail("handover is not a JSON object");
  json::Json& j = *parsed;
  Handover h;
  if (!j.contains("args") || !j["args"].is_array())
    return fail("handover without an argument list");
  for (const auto& a : j["args"]) {
    if (!a.is_string()) return fail("handover argument is not text");
    h.args.push_back(a.get<std::string>());
  }
  if (!j.contains("cwd") || !j["cwd"].is_string()) return fail("handover without a working folder");
  h.cwd = j["cwd"].get<std::string>();
  return h;
}

fs::path SingleInstance::default_runtime_dir() {
  // The variable counts only when it is set and not empty.
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return d;
  // Not a fixed name in /tmp: another local user could create it first and keep us out.
  return paths::cache_home().value_or(fs::path());
}

Result<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    const fs::path& runtime_dir, const std::string& id, const Handover& handover) {
  // A private folder of our own keeps the socket out of reach of other users.
  const fs::path dir = runtime_dir / id;
  // An existing folder is accepted here and checked below.
  if (::mkdir(runtime_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_text("runtime folder"));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_text("instance folder"));
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path fails the S_ISDIR test; the owner
  // must also be the current user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("instance folder is not ours");
  // Group and other permission bits are stripped from a folder that already existed.
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);

  const fs::path lock_path = dir / "lock";
  const fs::path socket_path = dir / "socket";
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = socket_path;
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return fail(errno_text("lock file"));

  // The holder may be between taking the lock and listening, or may just have ended: retry
  // both ways for a short while.
  for (int attempt = 0; attempt < 60; ++attempt) {
    // Up to 60 rounds with a 50 ms pause, plus each handover's own wait.
    if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(socket_path.c_str());
      // With the lock held, a socket left at the path is stale, so it is unlinked first to keep
      // bind from failing with EADDRINUSE.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return fail(errno_text("socket"));
      auto addr = socket_address(socket_path);
      // The umask is narrowed only around bind, so the socket file is made owner-only.
      mode_t old = ::umask(0077);
      int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::umask(old);
      if (rc != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return fail(errno_text("instance socket"));
      }
      self->listen_fd_ = fd;
      return std::pair{Role::Primary, std::move(self)};
    }
    // Another copy holds the lock: if the handover fails (that copy is not listening yet, or is
    // ending), pause and try the lock again.
    if (hand_over(socket_path, handover)) return std::pair{Role::Secondary, nullptr};
    ::usleep(50'000);
  }
  return fail("another copy holds the lock but does not answer");
}

void SingleInstance::serve(std::function<void(Handover)> on_handover) {
  // Only a copy with a listening socket serves, and only once.
  if (listen_fd_ < 0 || thread_.joinable()) return;
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, on_handover = std::move(on_handover)] {
    while (true) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // Any byte on the wake pipe, or a poll error, ends the thread.
      if (r < 0 || p[1].revents) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // SO_PEERCRED gives the connecting process's uid; connections from other users are closed
      // unread.
      bool same_user =
          ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
      if (same_user) {
        auto text = read_all(fd);
        auto h = text ? decode_handover(*text) : fail(std::string("no handover"));
        if (h) {
          // The acknowledgement is sent before the callback runs, so the secondary is not kept
          // waiting on it.
          write_all(fd, "ok");
          on_handover(std::move(*h));
        }
      }
      ::close(fd);
    }
  });
}

void SingleInstance::release() {
  if (thread_.joinable()) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_fd_[1], &c, 1);
    thread_.join();
  }
  // Only the copy that bound the socket may remove it: a copy that handed over (or failed to
  // start) holds the lock file open too, and its socket path names the running copy's socket.
  if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
  // Setting each descriptor to -1 makes a second release, such as the destructor's after an
  // explicit call, do nothing.
  for (int* fd : {&wake_fd_[0], &wake_fd_[1], &listen_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // drops the lock
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() {
  release();
}

}  // namespace tolm::shell

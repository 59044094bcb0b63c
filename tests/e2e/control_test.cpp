// The control client across a restart, against stand-in listeners: no desktop needed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/desktop.h"
#include "tests/support/temp_dir.h"

namespace tolm::test::desktop {
namespace {

// One copy of the host as far as the control socket goes: answers every request with its
// token, or swallows requests while `silent` (a copy busy winding down). `end()` closes the
// listener and every connection at once, as exec does; the socket file stays.
class StandIn {
 public:
  StandIn(const std::string& path, std::string token, bool silent = false)
      : token_(std::move(token)), silent_(silent) {
    ::unlink(path.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() { end(); }
  void end() {
    if (stop_.exchange(true)) return;
    thread_.join();
  }

 private:
  void serve() {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    std::vector<std::string> buffers{""};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        if (i == 0) {
          fds.push_back({::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
          buffers.emplace_back();
          continue;
        }
        char buf[1024];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          fds[i].events = 0;
          continue;
        }
        buffers[i].append(buf, std::size_t(n));
        for (std::size_t nl; (nl = buffers[i].find('\n')) != std::string::npos;) {
          auto req = json::Json::parse(buffers[i].substr(0, nl));
          buffers[i].erase(0, nl + 1);
          if (silent_) continue;
          auto line = json::dump_compact({{"id", req["id"]}, {"ok", token_}}) + "\n";
          ::send(fds[i].fd, line.data(), line.size(), MSG_NOSIGNAL);
        }
      }
    }
    for (auto& p : fds) ::close(p.fd);
  }

  std::string token_;
  bool silent_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ControlTest, FindsTheNewCopyAcrossAnExec) {
  TempDir dir;
  const std::string path = (dir.path() / "control").string();
  Control control(path);
  auto old_copy = std::make_unique<StandIn>(path, "old");
  ASSERT_EQ(control.token(), "old");

  // The old copy winds down: it still accepts but answers nothing, then ends, and only later
  // does the new copy listen. A client connected in between must neither take the silence for
  // the new copy nor stay on the dead connection.
  old_copy->end();
  old_copy = std::make_unique<StandIn>(path, "old", /*silent=*/true);
  std::thread exec([&] {
    std::this_thread::sleep_for(1500ms);
    old_copy->end();
    std::this_thread::sleep_for(300ms);
    StandIn new_copy(path, "new");
    std::this_thread::sleep_for(5s);
  });
  EXPECT_TRUE(control.wait_new_copy("old", 20s));
  EXPECT_EQ(control.token(), "new");
  exec.join();
}

}  // namespace
}  // namespace tolm::test::desktop

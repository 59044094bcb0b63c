/*
 * Gives tests a keyboard with no display. Hotkey grabs live in a map keyed by (modifiers, key
 * symbol). A grab is refused when `take` has marked the combination or it is already grabbed, and
 * `press` calls the stored handler directly. Each `open_reader` makes a Unix sequenced-packet
 * socket pair, keeps the write end for `type` and hands out the read end. Posts queue under `mu_`
 * until the test calls `run_posted`, and `cv_` wakes `wait_readers` and `wait_posted`.
 */
#include "tests/support/fake_keyboard.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

namespace tolm::test {

namespace {

// One end of a socket pair carrying `KeyEvent` records (a closed reader is no signal to the
// writer, unlike a pipe).
class PipeReader : public app::KeyReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader() override { ::close(fd_); }
  int fd() const override { return fd_; }
  // Drains without blocking. Each recv takes exactly one whole record, since a sequenced-packet
  // socket keeps message boundaries, and the loop ends when none is queued or the other end is
  // closed.
  void read(const std::function<void(const app::KeyEvent&)>& each) override {
    app::KeyEvent ev;
    while (::recv(fd_, &ev, sizeof ev, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof ev)) each(ev);
  }

 private:
  int fd_;
};

}  // namespace

FakeKeyboard::FakeKeyboard() = default;

// Closes only the write ends; each reader closes its own read end when it is destroyed.
FakeKeyboard::~FakeKeyboard() {
  for (int fd : writers_) ::close(fd);
}

shell::OpResult FakeKeyboard::grab(std::uint8_t modifiers, std::uint32_t keysym,
                                   app::HotkeyHandler handler) {
  const auto key = std::pair(modifiers, keysym);
  // A taken combination answers with the other program's reason before the duplicate check, so a
  // combination both taken and grabbed reports the taken reason.
  if (auto it = taken_.find(key); it != taken_.end()) return std::unexpected(it->second);
  if (grabs_.contains(key)) return std::unexpected(std::string("HotKey already registered: own"));
  grabs_.emplace(key, std::move(handler));
  return {};
}

shell::OpResult FakeKeyboard::ungrab_all() {
  if (ungrab_error_) return std::unexpected(*ungrab_error_);
  grabs_.clear();
  return {};
}

std::expected<std::unique_ptr<app::KeyReader>, std::string> FakeKeyboard::open_reader() {
  std::lock_guard lk(mu_);
  if (reader_error_) return std::unexpected(*reader_error_);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  // The write end stays open until this fake is destroyed, even after its reader goes, so later
  // sends to it fail quietly in `type`.
  writers_.push_back(fds[1]);
  ++opened_;
  cv_.notify_all();
  return std::make_unique<PipeReader>(fds[0]);
}

void FakeKeyboard::post_to_main(std::move_only_function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void FakeKeyboard::take(std::uint8_t modifiers, std::uint32_t keysym, std::string reason) {
  taken_[{modifiers, keysym}] = std::move(reason);
}

void FakeKeyboard::fail_readers(std::string reason) {
  std::lock_guard lk(mu_);
  reader_error_ = std::move(reason);
}

bool FakeKeyboard::press(std::uint8_t modifiers, std::uint32_t keysym, bool pressed) {
  auto it = grabs_.find({modifiers, keysym});
  if (it == grabs_.end()) return false;
  it->second(pressed);
  return true;
}

std::vector<std::pair<std::uint8_t, std::uint32_t>> FakeKeyboard::grabbed() const {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
  for (const auto& [key, handler] : grabs_) out.push_back(key);
  return out;
}

void FakeKeyboard::type(const app::KeyEvent& event) {
  std::lock_guard lk(mu_);
  // MSG_NOSIGNAL keeps a closed reader from raising SIGPIPE, and MSG_DONTWAIT keeps a full socket
  // from blocking the test; any failure is ignored and that reader misses the event.
  for (int fd : writers_) (void)::send(fd, &event, sizeof event, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int FakeKeyboard::readers_opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

void FakeKeyboard::wait_readers(int count) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return opened_ >= count; });
}

int FakeKeyboard::run_posted() {
  // The queue is swapped out under the lock and the tasks run after it is released, since a task
  // that posts again takes `mu_` in `post_to_main`; such new posts wait for the next call.
  std::deque<std::move_only_function<void()>> ready;
  {
    std::lock_guard lk(mu_);
    ready.swap(posted_);
  }
  for (auto& fn : ready) fn();
  return static_cast<int>(ready.size());
}

void FakeKeyboard::wait_posted(std::size_t count) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return posted_.size() >= count; });
}

}  // namespace tolm::test

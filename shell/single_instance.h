#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

// One running copy per user: an exclusive lock file in the runtime folder, and a Unix socket
// (in a 0700 folder) through which a second start hands over its arguments and working folder.
namespace tolm::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Takes the lock, or hands `handover` to the copy that holds it. Secondary means the running
  // copy has received the handover and this process should end with code 0.
  static Result<std::pair<Role, std::unique_ptr<SingleInstance>>> acquire(
      const std::filesystem::path& runtime_dir, const std::string& id, const Handover& handover);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Primary: serves second starts on a thread of its own; `on_handover` runs on that thread for
  // each handover from a process of the same user.
  void serve(std::function<void(Handover)> on_handover);

  // Drops the lock and the socket (before a restart re-executes this program).
  void release();

  // The instance's private folder (0700, this user's), which only the copy holding the lock uses.
  std::filesystem::path folder() const { return socket_path_.parent_path(); }

  // The runtime folder: `$XDG_RUNTIME_DIR`, else the user's cache folder (empty when there is
  // no home either, which `acquire` refuses).
  static std::filesystem::path default_runtime_dir();

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::thread thread_;
};

// The wire form of a handover: JSON {"args": [...], "cwd": "..."}. Exposed for tests.
std::string encode_handover(const Handover& h);
Result<Handover> decode_handover(std::string_view text);

}  // namespace tolm::shell

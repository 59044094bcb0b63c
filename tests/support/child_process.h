#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolm::test {

// A child process with its output in a file. Dropping it kills what is still running.
class ChildProcess {
 public:
  struct Options {
    // Set (or, with an empty optional, unset) in the child only.
    std::map<std::string, std::optional<std::string>> env{};
    // Written to the child's standard input, which then ends; /dev/null without it.
    std::optional<std::string> input{};
  };

  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output,
               Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended, polling until `limit`; none if it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL when it has not ended within `grace`; the child is reaped.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct CommandResult {
  int status = -1;     // exit status; -1 when killed at the time limit
  std::string output;  // standard output and error together
};

// Runs a command to its end, killed after `limit`; its output goes to `output` and is read back.
CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& output,
                          ChildProcess::Options options, std::chrono::milliseconds limit);

}  // namespace tolm::test

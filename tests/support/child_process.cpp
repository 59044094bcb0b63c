/*
 * Starts a test's child process and owns it until it ends. The constructor builds the child's
 * environment and argument arrays, opens the output file and an optional stdin pipe, then starts
 * the child sharing memory so it only redirects descriptors and execs. wait_for polls and caches
 * the exit status, stop escalates from SIGTERM to SIGKILL, and the destructor stops whatever still
 * runs. run_command combines them and reads the output file back once the child is gone.
 */
#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "base/paths.h"
#include "base/process.h"

extern char** environ;

namespace tolm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& output,
                           const std::map<std::string, std::optional<std::string>>& env)
    : ChildProcess(argv, output, Options{.env = env}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& output,
                           Options options) {
  // Everything the child needs is prepared before it starts: then only async-signal-safe calls.
  std::vector<std::string> env_strings;
  // Inherited entries whose name the options mention are dropped, so an empty optional unsets the
  // variable and a set one is not listed twice: {HOME: none, X: "1"} removes HOME and appends X=1.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!options.env.contains(name)) env_strings.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env)
    if (value) env_strings.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // O_APPEND keeps earlier content of the file; O_CLOEXEC keeps this descriptor out of other
  // children, while dup2 in the child gives stdout and stderr copies without that flag.
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot open " + output.string());
  int in[2] = {-1, -1};
  if (options.input && ::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out);
    throw std::runtime_error("pipe2 failed");
  }
  // Started sharing our memory until it execs: a fork would make every page we wrote fault
  // again, and a test process may hold a loaded speech model.
  struct Plan {
    pid_t parent;
    int in_fd;
    int out;
    char** argp;
    char** envp;
  } plan{::getpid(), options.input ? in[0] : -1, out, argp.data(), envp.data()};
  const pid_t pid = process::spawn_sharing_memory(
      [](void* p) -> int {
        const auto* plan = static_cast<const Plan*>(p);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was set, the child has been reparented and
        // exits at once instead of running orphaned.
        if (::getppid() != plan->parent) ::_exit(127);
        int stdin_fd = plan->in_fd >= 0 ? plan->in_fd : ::open("/dev/null", O_RDONLY);
        if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
        ::dup2(plan->out, 1);
        ::dup2(plan->out, 2);
        ::execvpe(plan->argp[0], plan->argp, plan->envp);
        ::_exit(127);
      },
      &plan);
  if (pid < 0) {
    ::close(out);
    if (options.input) ::close(in[0]), ::close(in[1]);
    throw std::runtime_error("starting a child failed");
  }
  ::close(out);
  pid_ = pid;
  // Closing the write end once the text is written lets the child read end-of-file; EINTR retries,
  // any other failure gives up on the rest.
  if (options.input) {
    ::close(in[0]);
    // Short texts only (a password, a line): they fit the pipe, so this never blocks.
    std::string_view rest = *options.input;
    while (!rest.empty()) {
      ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  }
}

ChildProcess::~ChildProcess() {
  stop(1s);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by a signal reads as 128 plus its number, e.g. SIGKILL (9) gives 137; a
      // failed waitpid caches -1 so later calls stop polling.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGTERM);
  // A stopped child cannot act on SIGTERM until it runs again.
  ::kill(pid_, SIGCONT);
  if (wait_for(grace)) return;
  ::kill(pid_, SIGKILL);
  wait_for(10s);
}

CommandResult run_command(const std::vector<std::string>& argv, const fs::path& output,
                          ChildProcess::Options options, std::chrono::milliseconds limit) {
  CommandResult result;
  {
    ChildProcess child(argv, output, std::move(options));
    if (auto status = child.wait_for(limit)) {
      result.status = *status;
    } else {
      child.stop(1s);
    }
  }
  result.output = paths::read_file(output).value_or("");
  return result;
}

}  // namespace tolm::test

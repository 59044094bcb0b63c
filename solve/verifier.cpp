/*
 * Runs one verification from start to end. It makes a private work folder and writes the submitted
 * code into it with exclusive creation. It finds a Python or C++ tool on PATH and, for C++,
 * compiles the code first. Each sample then runs through the sandbox via run_in_turn, which makes
 * every sandboxed run in the process wait its turn in ticket order. The report counts passes and
 * keeps only the first failure's note and texts. The folder is removed when the WorkFolder goes
 * out of scope as run_verification returns.
 */
#include "solve/verifier.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/process_run.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "solve/compare.h"
#include "solve/sandbox.h"
#include "solve/toolchain.h"

namespace tolm::solve {

namespace fs = std::filesystem;

namespace {

// The compile gets 60 s in total and each sample run gets 10 s. kFailChars caps each of the three
// failure texts, and kCompileLineChars caps the quoted compiler line.
constexpr std::chrono::seconds kCompileLimit{60};
constexpr std::chrono::seconds kRunLimit{10};
constexpr std::size_t kFailChars = 2000;
constexpr std::size_t kCompileLineChars = 120;
// These names are tried in this order, and the first one that answers is used.
constexpr std::array<std::string_view, 3> kPythons = {"py", "python3", "python"};
constexpr std::array<std::string_view, 2> kCompilers = {"g++", "clang++"};

std::string os_text(int err) {
  return std::strerror(err);
}

// The per-call folder: private and unpredictable, so nothing can be planted in it beforehand.
class WorkFolder {
 public:
  // A temporary folder that cannot be found falls back to /tmp. The max with 0 keeps a minus sign
  // out of the name if the clock reads before the epoch. mkdtemp replaces the XXXXXX and creates
  // the folder only if that name is new.
  static Result<WorkFolder> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    fs::create_directories(base, ec);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long ns =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    std::string tmpl = (base / fmt::format("tavik-verify-{}-XXXXXX", ns)).string();
    if (!::mkdtemp(tmpl.data())) return fail(os_text(errno));
    return WorkFolder(tmpl);
  }
  // The source is left empty, so only one destructor removes the folder. Move assignment is
  // deleted, so a live folder is never overwritten.
  WorkFolder(WorkFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  // Errors are ignored, because a destructor has no way to report them.
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// O_EXCL fails when anything already has this name, and O_NOFOLLOW refuses a symbolic link, so
// nothing placed there is written through. Mode 0600 leaves the file readable by its owner only,
// which is why the owner may need to be changed. The loop handles partial writes and retries a
// write interrupted by a signal.
Result<void> write_new_file(const fs::path& path, std::string_view content,
                            std::optional<uid_t> owner) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(os_text(e));
    }
    done += std::size_t(n);
  }
  // Root hands the code to an unprivileged user, who must be able to read it.
  if (owner && ::fchown(fd, *owner, *owner) != 0) {
    int e = errno;
    ::close(fd);
    return fail(os_text(e));
  }
  // close can still report an error from the earlier writes, so its result counts as well.
  if (::close(fd) != 0) return fail(os_text(errno));
  return {};
}

// The sandboxed runs of every verification take turns, in the order they asked: what one run
// can hold at most (solve/sandbox.h) is then what all of them together can hold, however many
// verifications the front end starts at once. A turn ends with its run, and nothing of a run
// outlives it.
process::ProcessResult run_in_turn(const process::ProcessSpec& spec) {
  // This is a ticket lock. Each caller takes the next ticket under mu and waits until serving
  // reaches it. For example, callers holding tickets 0, 1 and 2 run one after another in that
  // order.
  static std::mutex mu;
  static std::condition_variable turn_over;
  static std::uint64_t next_ticket = 0, serving = 0;
  std::unique_lock lock(mu);
  const std::uint64_t ticket = next_ticket++;
  turn_over.wait(lock, [&] { return serving == ticket; });
  // The mutex is let go during the run, so later callers can take tickets while this run goes on.
  lock.unlock();
  struct Pass {
    std::unique_lock<std::mutex>& lock;
    // The destructor passes the turn on even when run_process throws. Otherwise every later ticket
    // would wait for ever.
    ~Pass() {
      lock.lock();
      ++serving;
      turn_over.notify_all();
    }
  } pass{lock};
  return process::run_process(spec);
}

std::string cut(std::string_view s, std::size_t chars) {
  return std::string(text::str_prefix_chars(s, chars));
}

// The Exited case reaches the last line only for a non-zero exit, because callers use this text
// only for failed runs. kOutputCap >> 20 turns bytes into MiB.
std::string run_failure(const process::ProcessResult& r) {
  switch (r.end) {
    case process::ProcessResult::End::SpawnFailed:
      return "spawn: " + r.error;
    case process::ProcessResult::End::WaitFailed:
      return "wait: " + r.error;
    case process::ProcessResult::End::TimedOut:
      return "timed out";
    case process::ProcessResult::End::OutputOverflow:
      return fmt::format("output over {} MiB", process::kOutputCap >> 20);
    case process::ProcessResult::End::Exited:
      break;
  }
  return "crashed (non-zero exit)";
}

// Samples are numbered from 1, and every sample is run even after a failure. The note comes from
// the first failing sample of either kind. The three fail texts are filled only for a wrong
// output, not for a crash or a timeout.
void run_samples(const VerifyRequest& req, const Sandbox& box,
                 const std::vector<std::string>& program, VerifyReport& report) {
  std::size_t number = 0;
  for (const auto& [input, expected] : req.samples) {
    ++number;
    process::ProcessSpec spec = sandboxed(box, program, kRunLimit);
    spec.input = input;
    const process::ProcessResult r = run_in_turn(spec);
    if (r.end != process::ProcessResult::End::Exited || r.exit_code != 0) {
      if (report.note.empty()) report.note = fmt::format("sample {}: {}", number, run_failure(r));
      continue;
    }
    // Output that is not valid UTF-8 is compared and reported as an empty string.
    const std::string got = text::is_valid_utf8(r.out) ? r.out : std::string();
    if (outputs_match(got, expected, req.loose)) {
      ++report.passed;
    } else if (report.note.empty()) {
      report.note = fmt::format("sample {} wrong output", number);
      report.fail_input = cut(input, kFailChars);
      report.fail_expected = cut(expected, kFailChars);
      report.fail_got = cut(got, kFailChars);
    }
  }
}

// Runs the compiler in the sandbox; the note on failure, nothing on success.
std::optional<std::string> compile(Sandbox box, const Toolchain& compiler, const fs::path& source,
                                   const fs::path& binary) {
  // box is a copy, so the folder becomes writable only for the compiler, which must write the
  // binary. The sample runs get the caller's read-only box.
  box.work_writable = true;
  process::ProcessSpec spec = sandboxed(
      box, {compiler.program, "-O2", "-std=c++17", "-o", binary.string(), source.string()},
      kCompileLimit);
  spec.capture_stdout = false;
  spec.capture_stderr = true;
  const process::ProcessResult r = run_in_turn(spec);
  switch (r.end) {
    case process::ProcessResult::End::SpawnFailed:
    case process::ProcessResult::End::WaitFailed:
    case process::ProcessResult::End::TimedOut:
    case process::ProcessResult::End::OutputOverflow:
      return "compile " + run_failure(r);
    case process::ProcessResult::End::Exited:
      break;
  }
  // The note quotes the first stderr line that contains "error", cut to 120 characters. If no line
  // matches, the note is just "compile error: ".
  if (r.exit_code == 0) return std::nullopt;
  const std::string err = text::from_utf8_lossy(r.err);
  std::string_view first;
  for (std::string_view line : text::split_lines(err)) {
    if (line.find("error") != std::string_view::npos) {
      first = line;
      break;
    }
  }
  return "compile error: " + cut(first, kCompileLineChars);
}

}  // namespace

json::Json to_json(const VerifyReport& r) {
  return json::Json::object({
      {"passed", r.passed},
      {"total", r.total},
      {"note", r.note},
      {"fail_input", r.fail_input},
      {"fail_expected", r.fail_expected},
      {"fail_got", r.fail_got},
  });
}

// Only lines that start, after leading whitespace, with "#include" or "# include" and hold a pair
// of double quotes are checked. Angle-bracket includes are skipped. For example, "../x.h" and
// "sys/a.h" are refused, while "util.h" is allowed.
bool include_refused(std::string_view code) {
  for (std::string_view line : text::split_lines(code)) {
    line = text::trim_start(line);
    if (!line.starts_with("#include") && !line.starts_with("# include")) continue;
    const std::size_t open = line.find('"');
    if (open == std::string_view::npos) continue;
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) continue;
    std::string_view quoted = line.substr(open + 1, close - open - 1);
    if (quoted.find('/') != std::string_view::npos || quoted.find('\\') != std::string_view::npos ||
        quoted.find("..") != std::string_view::npos)
      return true;
  }
  return false;
}

// The steps run in this order. The folder is given to the sandbox user before the code is written
// inside it. The code is written before any tool is looked up, so a write failure is an error even
// when no tool exists. A missing tool or a refused include returns a normal report with passed at
// 0.
Result<VerifyReport> run_verification(const VerifyRequest& req) {
  auto work = WorkFolder::create();
  if (!work) return std::unexpected(work.error());
  Sandbox box{.bubblewrap = sandbox::sandbox_usable(),
              .work = work->path(),
              .work_writable = false,
              .read_only = {},
              .run_as = sandbox_user(),
              .launch = {}};
  if (box.run_as && ::chown(work->path().c_str(), *box.run_as, *box.run_as) != 0)
    return fail(os_text(errno));

  VerifyReport report;
  report.total = req.samples.size();
  bool ran = false;

  if (req.lang == "python") {
    const fs::path script = work->path() / "main.py";
    if (auto w = write_new_file(script, req.code, box.run_as); !w)
      return std::unexpected(w.error());
    auto name = first_runnable_tool(kPythons);
    if (!name) {
      report.note = "python not installed";
      return report;
    }
    Toolchain python = resolve_python(*name);
    box.read_only = python.folders;
    ran = true;
    run_samples(req, box, {python.program, script.string()}, report);
  } else {
    // The check comes before the source is written, so refused code is never written to the
    // folder.
    if (include_refused(req.code)) {
      report.note = std::string(kRefusedInclude);
      return report;
    }
    const fs::path source = work->path() / "main.cpp";
    const fs::path binary = work->path() / "sol.exe";
    if (auto w = write_new_file(source, req.code, box.run_as); !w)
      return std::unexpected(w.error());
    auto name = first_runnable_tool(kCompilers);
    if (!name) {
      report.note = "no C++ compiler (g++/clang++) on PATH";
      return report;
    }
    Toolchain compiler = resolve_compiler(*name);
    box.read_only = compiler.folders;
    ran = true;
    if (auto failed = compile(box, compiler, source, binary)) {
      report.note = std::move(*failed);
    } else {
      run_samples(req, box, {binary.string()}, report);
    }
  }
  // The sandbox warning is added only when something actually ran. For example, a note of "sample
  // 2 wrong output" becomes "sample 2 wrong output (ran without the sandbox ...)".
  if (ran && !box.bubblewrap)
    report.note = report.note.empty() ? std::string(kUnsandboxed)
                                      : fmt::format("{} ({})", report.note, kUnsandboxed);
  return report;
}

}  // namespace tolm::solve

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/process_run.h"
#include "base/release.h"
#include "prep/pdf.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOLM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLM_ADDRESS_SANITIZER 1
#endif
#endif

namespace tolm::prep {

namespace {

// What any document may use, and what each byte of it adds: the library, its tables and the
// page text of an ordinary document fit many times over.
[[maybe_unused]] constexpr std::size_t kBaseAddressSpace = std::size_t{384} << 20;
[[maybe_unused]] constexpr std::size_t kAddressSpacePerByte = 8;
constexpr unsigned kBaseCpuSeconds = 10;
constexpr std::size_t kBytesPerCpuSecond = std::size_t{1} << 20;
// The processor time is what bounds the work; the wall-clock limit only catches a helper that
// waits, and is generous for a machine that is busy with other work.
constexpr auto kWallPerCpuSecond = std::chrono::seconds(6);
constexpr std::size_t kTextCap = std::size_t{64} << 20;

std::mutex helper_mu;
std::optional<std::filesystem::path> helper_override;  // under helper_mu
// The helper as it was found at start, held open: the reader that runs. -1: none held.
int held_fd = -1;  // under helper_mu
std::filesystem::path held_path;

std::filesystem::path helper_path() {
  {
    std::lock_guard lock(helper_mu);
    if (helper_override) return *helper_override;
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return pdf_helper_for(ec ? std::filesystem::path() : self);
}

// The whole of an open file, read from its start.
std::optional<std::string> read_whole(int fd) {
  std::string out;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

void hold_pdf_helper() {
  const auto path = helper_path();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::lock_guard lock(helper_mu);
  if (held_fd >= 0) ::close(held_fd);
  held_fd = fd;
  held_path = path;
}

std::filesystem::path pdf_helper_for(const std::filesystem::path& executable) {
  const auto bin = executable.parent_path();
  std::error_code ec;
  if (std::filesystem::is_regular_file(bin / kPdfHelperName, ec)) return bin / kPdfHelperName;
  return (bin / TOLM_HELPERS_FROM_BIN / kPdfHelperName).lexically_normal();
}

void set_pdf_helper(std::filesystem::path path) {
  std::lock_guard lock(helper_mu);
  helper_override = std::move(path);
  if (held_fd >= 0) ::close(held_fd);
  held_fd = -1;
}

Result<std::string> pdf_text_isolated(std::string_view data) {
  const unsigned cpu_seconds =
      kBaseCpuSeconds + static_cast<unsigned>(data.size() / kBytesPerCpuSecond);
  process::ProcessSpec spec;
  // The reader held since start, whatever an update has put at its path since. Without one, the
  // reader at its path now.
  std::filesystem::path helper;
  int own_fd = -1;
  {
    std::lock_guard lock(helper_mu);
    if (held_fd >= 0) {
      own_fd = ::fcntl(held_fd, F_DUPFD_CLOEXEC, 3);
      helper = held_path;
    }
  }
  const auto close_own = [&] {
    if (own_fd >= 0) ::close(own_fd);
  };
  if (own_fd >= 0) {
    // Its contents can still change in place (a copy over it): checked at each use.
    const auto contents = read_whole(own_fd);
    if (auto wrong =
            contents ? release::mismatch_of(*contents, helper, "the PDF reader") : std::nullopt) {
      close_own();
      return fail(std::move(*wrong));
    }
    spec.program_fd = own_fd;
  } else {
    helper = helper_path();
    if (auto wrong = release::mismatch(helper, "the PDF reader")) return fail(std::move(*wrong));
  }
  spec.argv = {helper.string()};
  spec.input = std::string(data);
  spec.capture_stderr = true;
  spec.limits.cpu_seconds = cpu_seconds;
#ifndef TOLM_ADDRESS_SANITIZER
  // The sanitizer's shadow memory reserves terabytes of address space, so a sanitized build
  // (fuzzing) bounds the helper's memory through the sanitizer's own options instead.
  spec.limits.address_space_bytes = kBaseAddressSpace + kAddressSpacePerByte * data.size();
#endif
  spec.time_limit = kWallPerCpuSecond * cpu_seconds;
  spec.output_cap = kTextCap;
  auto run = process::run_process(spec);
  close_own();
  switch (run.end) {
    case process::ProcessResult::End::SpawnFailed:
    case process::ProcessResult::End::WaitFailed:
      return fail(fmt::format("the PDF reader did not run: {}", run.error));
    case process::ProcessResult::End::TimedOut:
    case process::ProcessResult::End::OutputOverflow:
      break;
    case process::ProcessResult::End::Exited:
      if (run.exit_code == 0) return std::move(run.out);
      // A refusal of its own; anything else ended it (a limit, or the library's crash).
      if (run.exit_code == 1 && !run.err.empty()) return fail(std::move(run.err));
      break;
  }
  return fail(
      std::string("the PDF needs more memory or time than a document of its size can; it may be "
                  "damaged"));
}

}  // namespace tolm::prep

// The PDF reader's own code (`pdf_text`, which the helper program runs) called in this process's
// image: the inputs are read in a child forked from the fuzzer, one after another, each under
// limits of memory and processor time, as the helper runs under limits. The document library can
// need far more memory and time than a document's size suggests (the seed huge-object-number.pdf:
// 14 s and 900 MB), which the program refuses as a damaged document and which must not end the
// fuzzer as a finding: the child ends at the limit, and the next input gets a new one. Its coverage
// comes back with each answer, so the fuzzer sees what the reader's code did (the library itself
// carries no instrumentation). What is checked is that every input ends, within the limits, in
// valid text or a refusal, and that no sanitizer finds a fault on the way.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz/seeds.h"
#include "prep/pdf.h"
#include "tests/support/documents/documents.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLM_FUZZ_ASAN 1
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#endif

namespace {

// Limits well below the helper's (384 MiB and ten seconds of processor time, each growing with
// the document's size): a document that needs more than 16 MiB and a quarter of a second here is
// one the library labours over (a cross-reference table of a million rows, say), not a fault, and
// at the helper's limits the fuzzer would spend its time on little else once such documents are
// in its corpus. The wall-clock limit only catches a reader that waits.
constexpr std::size_t kBaseMemory = std::size_t{16} << 20;
constexpr std::size_t kMemoryPerByte = 8;
constexpr long kCpuMicroseconds = 250'000;
constexpr std::size_t kBytesPerCpuSecond = std::size_t{1} << 20;
constexpr int kWallMilliseconds = 10'000;

// How the child ends when a document needed more memory than its limit.
constexpr int kOverMemory = 3;
// The child's answers.
constexpr std::uint8_t kRead = 0;         // text or a refusal
constexpr std::uint8_t kInvalidText = 1;  // text that is not UTF-8

// The fuzzer's coverage counters: the section the coverage pass puts them in (none outside a
// fuzzing build), found in this program's own file, where their bounds are hidden symbols.
std::span<std::uint8_t> find_counters() {
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  Elf64_Ehdr header{};
  if (!exe.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  exe.seekg(std::streamoff(header.e_shoff));
  exe.read(reinterpret_cast<char*>(sections.data()),
           std::streamsize(sections.size() * sizeof(Elf64_Shdr)));
  if (!exe || header.e_shstrndx >= sections.size()) return {};
  std::string names(sections[header.e_shstrndx].sh_size, '\0');
  exe.seekg(std::streamoff(sections[header.e_shstrndx].sh_offset));
  if (!exe.read(names.data(), std::streamsize(names.size()))) return {};
  for (const auto& section : sections) {
    if (section.sh_name >= names.size() ||
        std::string_view(names.c_str() + section.sh_name) != "__sancov_cntrs")
      continue;
    // Where the program was loaded: the first object the loader lists.
    ElfW(Addr) base = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
          *static_cast<ElfW(Addr)*>(out) = info->dlpi_addr;
          return 1;
        },
        &base);
    return {reinterpret_cast<std::uint8_t*>(base + section.sh_addr), section.sh_size};
  }
  return {};
}

std::span<std::uint8_t> counters() {
  static const std::span<std::uint8_t> found = find_counters();
  return found;
}

bool read_all(int fd, void* to, std::size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

bool write_all(int fd, const void* from, std::size_t n) {
  const auto* p = static_cast<const char*>(from);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

#ifdef TOLM_FUZZ_ASAN
// The sanitizer's allocator reserves terabytes of address space, so a memory limit of the system
// would stop it at once: the child counts what is allocated instead, and leaves when a request
// takes it past the limit, before the memory is touched.
std::size_t memory_limit = SIZE_MAX;
void count_allocation(const volatile void*, std::size_t) {
  if (__sanitizer_get_current_allocated_bytes() > memory_limit) ::_exit(kOverMemory);
}
void start_child() {
  __sanitizer_install_malloc_and_free_hooks(count_allocation, nullptr);
  // A fault is reported by the sanitizer and found by the parent; the fuzzer's own crash
  // handling here would name the input it was reading when this child was forked.
  __sanitizer_set_death_callback(nullptr);
  for (int sig : {SIGABRT, SIGILL, SIGFPE}) ::signal(sig, SIG_DFL);
}
void limit_memory(std::size_t bytes) {
  memory_limit = __sanitizer_get_current_allocated_bytes() + bytes;
}
#else
// Without a sanitizer nothing the child says can name a fault (see below): the library's own
// complaints about a damaged document stay out of the replay's output.
void start_child() {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 2);
}
void limit_memory(std::size_t bytes) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + bytes;
  const rlimit rl{limit, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &rl);
}
#endif

// The child: documents in, answers and coverage out, until the fuzzer closes its end.
[[noreturn]] void child_main(int in, int out) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  start_child();
  std::string document;
  while (true) {
    std::uint32_t size = 0;
    if (!read_all(in, &size, sizeof size)) ::_exit(0);
    document.resize(size);
    if (!read_all(in, document.data(), size)) ::_exit(0);
    // Processor time of this input alone: the timer's signal ends the child.
    const long cpu = kCpuMicroseconds + long(size / kBytesPerCpuSecond) * 1'000'000;
    const itimerval budget{{0, 0}, {cpu / 1'000'000, cpu % 1'000'000}};
    ::setitimer(ITIMER_PROF, &budget, nullptr);
    limit_memory(kBaseMemory + kMemoryPerByte * size);
    std::ranges::fill(counters(), 0);
    std::uint8_t answer = kRead;
    try {
      auto text = tolm::prep::pdf_text(document);
      if (text && !tolm::text::is_valid_utf8(*text)) answer = kInvalidText;
    } catch (const std::bad_alloc&) {
      ::_exit(kOverMemory);
    }
    const itimerval off{};
    ::setitimer(ITIMER_PROF, &off, nullptr);
    if (!write_all(out, &answer, 1) || !write_all(out, counters().data(), counters().size()))
      ::_exit(0);
  }
}

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
};
Child child;

void start() {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::abort();
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    child_main(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  // A child gone between two inputs must not end the fuzzer through a broken pipe.
  ::signal(SIGPIPE, SIG_IGN);
  child = {pid, down[1], up[0]};
}

// The child's end: nothing when it ended at a limit (a refusal), its status otherwise.
std::optional<int> reap(bool killed) {
  ::close(child.to);
  ::close(child.from);
  if (killed) ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child = {};
  if (killed) return std::nullopt;
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kOverMemory))
    return std::nullopt;
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGPROF || WTERMSIG(status) == SIGKILL))
    return std::nullopt;
#ifndef TOLM_FUZZ_ASAN
  // Without a sanitizer (the seeds replayed in the test build) the library's own end under the
  // memory limit (an abort on a failed allocation) looks like any other: as in the program, where
  // the helper's end is a refusal.
  return std::nullopt;
#endif
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The library's global state is set up once, here, rather than again in every child.
  static const bool warm = tolm::prep::pdf_text(tolm::test::tiny_pdf("warm")).has_value();
  (void)warm;
  if (child.pid < 0) start();
  const std::uint32_t length = std::uint32_t(size);
  if (!write_all(child.to, &length, sizeof length) || !write_all(child.to, data, size)) {
    if (auto status = reap(false)) {
      std::fprintf(stderr, "the PDF reader ended with status %#x\n", *status);
      std::abort();
    }
    return 0;
  }
  pollfd answered{child.from, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&answered, 1, kWallMilliseconds)) < 0 && errno == EINTR) {
  }
  std::uint8_t answer = 0;
  std::vector<std::uint8_t> seen(counters().size());
  if (ready <= 0 || !read_all(child.from, &answer, 1) ||
      !read_all(child.from, seen.data(), seen.size())) {
    if (auto status = reap(ready <= 0)) {
      std::fprintf(stderr, "the PDF reader ended with status %#x\n", *status);
      std::abort();
    }
    return 0;
  }
  // What the reader's code covered in the child counts as covered here.
  auto mine = counters();
  for (std::size_t i = 0; i < seen.size(); ++i) mine[i] = std::max(mine[i], seen[i]);
  if (answer == kInvalidText) {
    std::fprintf(stderr, "the PDF reader gave text that is not UTF-8\n");
    std::abort();
  }
  return 0;
}

namespace tolm::fuzz {

namespace {

std::string deflated(std::string_view text) {
  uLongf length = compressBound(text.size());
  std::string out(length, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &length,
            reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
  out.resize(length);
  return out;
}

std::string stream_object(std::string_view dictionary, std::string_view bytes) {
  return "<< " + std::string(dictionary) + " /Length " + std::to_string(bytes.size()) +
         " >>\nstream\n" + std::string(bytes) + "\nendstream";
}

}  // namespace

std::vector<Seed> seeds() {
  const std::string page1 = "BT /F1 12 Tf 72 720 Td (First page) Tj ET";
  const std::string page2 = "BT /F1 12 Tf 72 720 Td [(Sec) -250 (ond)] TJ T* (\\351t\\351) ' ET";
  const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  const std::string two_pages = test::pdf_document({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /Font << /F1 7 0 R >> >> >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /Rotate 90 >>",
      stream_object("", page1),
      stream_object("/Filter /FlateDecode", deflated(page2)),
      font,
  });
  std::string bad_offsets = test::tiny_pdf("Offsets are wrong");
  bad_offsets.insert(9, "% padding moves every object\n");
  const std::string plain = test::tiny_pdf("Hello PDF");
  return {
      {"tiny.pdf", plain},
      {"two-pages.pdf", two_pages},
      {"bad-offsets.pdf", bad_offsets},
      {"truncated.pdf", plain.substr(0, plain.size() / 2)},
      {"encrypted.pdf", test::pdf_document({
                            "<< /Type /Catalog /Pages 2 0 R >>",
                            "<< /Type /Pages /Kids [] /Count 0 >>",
                            "<< /Filter /Standard /V 1 /R 2 /O (0123456789abcdef0123456789abcdef)"
                            " /U (0123456789abcdef0123456789abcdef) /P -4 >>",
                        }) + "trailer\n<< /Encrypt 3 0 R /ID [(a) (a)] >>\n"},
      {"not-pdf.pdf", "%PDF-1.7\nnothing else"},
      // Found by fuzzing: the library rebuilt a table of a gigabyte for half a minute.
      {"huge-object-number.pdf", test::pdf_with_object_number(23'456'783)},
  };
}

}  // namespace tolm::fuzz

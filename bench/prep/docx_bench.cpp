/*
 * Builds a small .docx whose single entry, the main part, is generated on demand through a libzip
 * function source and deflated at level 9. It then times read_context_file followed by
 * finish_document on that file. The part is the head, one paragraph repeated to stay just under
 * kDocxPartMaxBytes, and the tail. Each run checks its outcome: the text file must give exactly
 * kContextMaxChars characters, and the blank one an error whose display starts with "context
 * error: no readable". The file's size and the process's peak resident memory across the imports
 * are reported as counters.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/text.h"
#include "prep/context.h"
#include "prep/docx.h"

// Importing a Word file whose small archive inflates to a main part of nearly 256 MiB: the time
// and the peak memory of reading and cleaning it. "text" holds long runs of words, so only the
// first 120,000 characters matter; "blank" holds blank runs only, so the whole part is read.
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:body>";
constexpr std::string_view kTail = "<w:sectPr/></w:body></w:document>";

// The main part made as libzip reads it, so the bench never holds it whole.
struct Part {
  std::string paragraph;
  std::uint64_t count = 0;
  std::uint64_t size() const { return kHead.size() + paragraph.size() * count + kTail.size(); }
  std::uint64_t at = 0;

  // Copies up to len bytes from cursor at, walking the head, the paragraph copies and the tail.
  // With a 150-byte head and a 100-byte paragraph, at = 420 falls in a paragraph at offset 70, so
  // at most 30 bytes come from it before the next copy starts.
  std::size_t read(char* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len && at < size()) {
      std::string_view piece;
      std::uint64_t offset = 0;
      if (at < kHead.size()) {
        piece = kHead;
        offset = at;
      } else if (at < size() - kTail.size()) {
        piece = paragraph;
        offset = (at - kHead.size()) % paragraph.size();
      } else {
        piece = kTail;
        offset = at - (size() - kTail.size());
      }
      const std::size_t n = std::min<std::size_t>(len - done, piece.size() - offset);
      std::memcpy(out + done, piece.data() + offset, n);
      done += n;
      at += n;
    }
    return done;
  }
};

// OPEN rewinds the cursor so every read starts at the head, STAT gives the size ahead of reading,
// and ERROR reports two zero ints. Any command not listed under SUPPORTS returns -1.
zip_int64_t part_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* part = static_cast<Part*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      part->at = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return static_cast<zip_int64_t>(part->read(static_cast<char*>(data), len));
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = part->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      std::memset(data, 0, 2 * sizeof(int));
      return 2 * sizeof(int);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

// A .docx whose main part repeats `paragraph` up to just below the reader's cap.
fs::path write_bomb(const std::string& name, const std::string& paragraph) {
  const fs::path path =
      fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".docx");
  Part part{.paragraph = paragraph};
  // Integer division keeps the part at most one paragraph short of the cap and never above it.
  part.count = (tolm::prep::kDocxPartMaxBytes - kHead.size() - kTail.size()) / paragraph.size();
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) std::abort();
  zip_source_t* src = zip_source_function(za, part_source, &part);
  const zip_int64_t index = zip_file_add(za, "word/document.xml", src, ZIP_FL_OVERWRITE);
  if (index < 0) std::abort();
  zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  if (zip_close(za) != 0) std::abort();
  return path;
}

// The peak resident size since the last reset, in MiB.
void reset_peak() {
  // Writing 5 to clear_refs resets the kernel's peak resident size, the figure VmHWM reports.
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// `expected_chars` 0: the import finds no readable text.
void import_bomb(benchmark::State& state, const std::string& name, const std::string& paragraph,
                 std::size_t expected_chars) {
  const fs::path path = write_bomb(name, paragraph);
  state.counters["file_kib"] = static_cast<double>(fs::file_size(path)) / 1024.0;
  // Resetting after the file is written keeps the writing out of the peak.
  reset_peak();
  for (auto _ : state) {
    auto text = tolm::prep::read_context_file(path.string());
    // A failed import counts as zero characters.
    const std::size_t chars = text ? tolm::text::char_count(tolm::prep::finish_document(*text)) : 0;
    const bool as_expected =
        expected_chars ? chars == expected_chars
                       : !text && text.error().display().starts_with("context error: no readable");
    if (!as_expected) {
      // One wrong outcome stops the remaining iterations.
      state.SkipWithError(text ? "wrong length" : text.error().display().c_str());
      break;
    }
  }
  state.counters["peak_rss_mib"] = peak_mib();
  std::error_code ec;
  fs::remove(path, ec);
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

void BM_DocxTextBomb(benchmark::State& state) {
  // Each paragraph is 69,665 bytes: 15 of opening tags, 4096 copies of a 17-byte phrase and 18 of
  // closing tags.
  import_bomb(state, "tolm-bench-text-bomb",
              "<w:p><w:r><w:t>" + repeated("interview answer ", 4096) + "</w:t></w:r></w:p>",
              tolm::prep::kContextMaxChars);
}

void BM_DocxBlankBomb(benchmark::State& state) {
  // The runs keep their spaces yet hold nothing readable, so an error is the expected result.
  import_bomb(state, "tolm-bench-blank-bomb",
              "<w:p><w:r><w:t xml:space=\"preserve\">" + repeated(" ", 4096) + "</w:t></w:r></w:p>",
              0);
}

BENCHMARK(BM_DocxTextBomb)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DocxBlankBomb)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

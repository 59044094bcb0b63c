// Feeds each input to the Word reader as a file, and, when it is UTF-8, straight to the
// main-part parser, so both the archive path and the XML tokenizer see mutated input.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/seeds.h"
#include "prep/docx.h"
#include "tests/support/documents/documents.h"

namespace {

struct Scratch {
  std::string path;
  int fd = -1;
  Scratch() {
    path = (std::filesystem::temp_directory_path() / "docx-fuzz-XXXXXX").string();
    fd = ::mkstemp(path.data());
    if (fd < 0) abort();
  }
  ~Scratch() {
    ::close(fd);
    ::unlink(path.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (::ftruncate(scratch.fd, 0) != 0) abort();
  if (size > 0 && ::pwrite(scratch.fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  (void)tolm::prep::read_docx_text(scratch.path);
  // The import stops reading once it has what it keeps; a reader stopped part-way must end clean.
  std::size_t wanted = size % 64;
  (void)tolm::prep::read_docx_text(scratch.path, [&](std::string_view piece) {
    wanted -= std::min(wanted, piece.size());
    return wanted > 0;
  });
  if (tolm::text::is_valid_utf8(bytes)) (void)tolm::prep::docx_part_text(bytes);
  return 0;
}

namespace tolm::fuzz {

// The reader tests' documents, and the main part of each on its own.
std::vector<Seed> seeds() {
  std::vector<Seed> out;
  for (const auto& sample : test::sample_docx_files()) {
    out.push_back({sample.file_name, test::zip_bytes(sample.entries)});
    for (const auto& entry : sample.entries)
      if (entry.name == "word/document.xml")
        out.push_back({sample.file_name + ".xml", entry.content});
  }
  return out;
}

}  // namespace tolm::fuzz

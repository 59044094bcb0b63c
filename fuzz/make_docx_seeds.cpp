// make_docx_seeds <folder>: the reader tests' documents, and the main part of each on its own.
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/documents/documents.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_docx_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const auto& sample : tolm::test::sample_docx_files()) {
    tolm::test::write_zip(dir / sample.file_name, sample.entries);
    for (const auto& entry : sample.entries)
      if (entry.name == "word/document.xml")
        std::ofstream(dir / (sample.file_name + ".xml"), std::ios::binary) << entry.content;
  }
  return 0;
}

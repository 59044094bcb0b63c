#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Documents built by the tests themselves: ZIP archives (and so .docx files) and small PDFs.
namespace tolm::test {

struct ZipEntry {
  std::string name;
  std::string content;
  bool stored = false;     // kept uncompressed, so its bytes can be found (and damaged) in the file
  unsigned unix_mode = 0;  // type and permission bits as a Unix zip tool records them; 0: none
};

// Writes a ZIP archive holding `entries` in order, replacing `path`. Throws on failure.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// The bytes of that archive.
std::string zip_bytes(const std::vector<ZipEntry>& entries);

// A main document part whose body holds `body_xml` (paragraphs, runs) in the usual namespace.
std::string docx_part(std::string_view body_xml);

// The archive entries of a minimal .docx around `part` (the main part's whole XML).
std::vector<ZipEntry> docx_entries(std::string part, bool stored = false);

// A PDF of `objects` (numbered from 1, the first the catalog) with a correct cross-reference
// table.
std::string pdf_document(const std::vector<std::string>& objects);

// A PDF without a cross-reference table, whose last object bears `number`: the library rebuilds
// the table with a row for every number up to it (a gigabyte for 23,456,783, from 178 bytes).
std::string pdf_with_object_number(std::uint64_t number);

// A one-page PDF showing `line` (printable ASCII without parentheses or backslashes) in a
// standard font, with a correct cross-reference table.
std::string tiny_pdf(std::string_view line);

// Points the PDF reader at its helper program in the build tree, which a test's environment
// names (TOLM_PDF_HELPER): a test binary does not lie beside it as the program does.
void use_built_pdf_helper();

// The Word documents the reader's tests use, by file name; also the fuzzer's seeds.
struct SampleDocx {
  std::string file_name;
  std::vector<ZipEntry> entries;
};
std::vector<SampleDocx> sample_docx_files();

}  // namespace tolm::test

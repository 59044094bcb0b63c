// The PDF reader as the program runs it: the document library in a helper process of its own
// under limits. The library is the system's and carries no coverage instrumentation, so the
// fuzzer mutates blindly; what is checked is that every input ends, within the limits, in text
// or a refusal, whatever the library does with it.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/seeds.h"
#include "prep/pdf.h"
#include "tests/support/documents/documents.h"

namespace {

bool helper_ready() {
  tolm::prep::set_pdf_helper(TOLM_PDF_HELPER);
  // A sanitized helper cannot run under an address-space limit, so its sanitizer ends it at
  // a memory size instead. Its own findings end it with their report as the refusal text.
  setenv("ASAN_OPTIONS", "hard_rss_limit_mb=1024:detect_leaks=0", 1);
  setenv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1", 1);
  return true;
}

bool names_a_fault(std::string_view why) {
  if (why.starts_with("the PDF reader did not run")) return true;
  if (why.find("runtime error:") != std::string_view::npos) return true;
  return why.find("ERROR: AddressSanitizer") != std::string_view::npos &&
         why.find("rss limit exhausted") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = helper_ready();
  (void)ready;
  auto text =
      tolm::prep::pdf_text_isolated(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!text && names_a_fault(text.error().display())) {
    std::fprintf(stderr, "%s\n", text.error().display().c_str());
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

// The PDF reader: the whole document library's parsing and text extraction behind one call.
// The library itself carries no coverage instrumentation (it is the system's), so the fuzzer
// mostly mutates blindly there; the sanitizers still see what it does with our memory.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/seeds.h"
#include "prep/pdf.h"
#include "tests/support/documents/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tolm::prep::pdf_text(std::string_view(reinterpret_cast<const char*>(data), size));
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
  };
}

}  // namespace tolm::fuzz

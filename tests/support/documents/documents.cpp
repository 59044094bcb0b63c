/*
 * Builds document files for tests in memory or on disk: ZIP packages through libzip, minimal Word
 * packages made of a content-types entry and a document part, and hand-assembled PDFs with a
 * cross-reference table. zip_bytes goes through a temporary file because write_zip only writes to
 * a path. sample_docx_files gathers named Word cases, including a package without a Word document
 * part and one whose tags close in the wrong order.
 */
#include "tests/support/documents/documents.h"

#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "prep/pdf.h"

namespace tolm::test {

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  // ZIP_TRUNCATE replaces any existing archive at the path.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) throw std::runtime_error(fmt::format("zip_open failed: {}", code));
  for (const auto& e : entries) {
    // The buffers live in `entries` until zip_close has written them.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    // A duplicate name replaces the earlier entry. On failure the source is freed here, since the
    // archive only takes it over when adding succeeds.
    const zip_int64_t index =
        src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (src) zip_source_free(src);
      zip_discard(za);
      throw std::runtime_error("zip_file_add failed");
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                             e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    // The Unix mode goes into the upper 16 bits of the external attributes, e.g. 0755 becomes
    // 0x01ED0000; a mode of 0 leaves the default.
    if (e.unix_mode != 0)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       zip_uint32_t{e.unix_mode} << 16);
  }
  if (zip_close(za) != 0) {
    // The message is copied before zip_discard frees the archive it belongs to.
    std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close failed: " + why);
  }
}

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  std::string path = (std::filesystem::temp_directory_path() / "tolm-zip-XXXXXX").string();
  // mkstemp only reserves a unique name; write_zip truncates and rewrites the file, which is
  // removed whether or not that succeeds.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  std::string bytes;
  try {
    write_zip(path, entries);
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  ::unlink(path.c_str());
  return bytes;
}

std::string docx_part(std::string_view body_xml) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>{}<w:sectPr/></w:body></w:document>",
      body_xml);
}

std::vector<ZipEntry> docx_entries(std::string part, bool stored) {
  // Only the document part gets the stored flag.
  return {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
       "package/2006/content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "</Types>"},
      {"word/document.xml", std::move(part), stored},
  };
}

std::string pdf_document(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  // Objects are numbered from 1 in list order, so the first must be the catalog the trailer names
  // as root; each offset is the byte position of its "N 0 obj" line.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry is a ten-digit offset with generation 0, e.g. the first object right after the
  // 9-byte header gives 0000000009 00000 n.
  for (std::size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

std::string tiny_pdf(std::string_view line) {
  // The content stream draws the line as a literal string in font F1 at 12 points; the /Length
  // below is its byte count.
  const std::string stream = fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", line);
  return pdf_document({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
}

std::string pdf_with_object_number(std::uint64_t number) {
  // Three objects, the last numbered as given, with a /Size of 3 and no xref table or startxref.
  return fmt::format(
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n{} 0 obj\n<< >>\nendobj\n"
      "trailer\n<< /Size 3 /Root 1 0 R >>\n%%EOF\n",
      number);
}

void use_built_pdf_helper() {
  // Without TOLM_PDF_HELPER the helper setting is left unchanged.
  if (const char* path = std::getenv("TOLM_PDF_HELPER")) prep::set_pdf_helper(path);
}

std::vector<SampleDocx> sample_docx_files() {
  return {
      {"two-paragraphs.docx",
       docx_entries(docx_part("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"
                              "<w:p><w:r><w:t xml:space=\"preserve\">World</w:t></w:r></w:p>"))},
      {"references.docx",
       docx_entries(docx_part("<w:p><w:r><w:t>a &amp; b &lt; c &#65;&#x42; d&nbsp;e</w:t></w:r>"
                              "</w:p>"))},
      {"fields.docx", docx_entries(docx_part(
                          "<w:p><w:r><w:instrText> PAGE </w:instrText></w:r>"
                          "<w:r><w:t>one</w:t></w:r><w:r><w:tab/><w:br/></w:r>"
                          "<w:r><w:t>two</w:t></w:r></w:p><w:p/><w:p></w:p>"
                          "<!-- note --><w:p><w:r><w:t><![CDATA[hidden]]>x</w:t></w:r></w:p>"))},
      {"stored.docx",
       docx_entries(docx_part("<w:p><w:r><w:t>Stored text</w:t></w:r></w:p>"), true)},
      {"spreadsheet.docx", {{"xl/workbook.xml", "<workbook/>"}}},
      {"mismatched.docx", docx_entries(docx_part("<w:p><w:r><w:t>x</w:r></w:t></w:p>"))},
  };
}

}  // namespace tolm::test

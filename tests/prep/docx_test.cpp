#include "prep/docx.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>

#include "prep/xml_pull.h"
#include "tests/support/documents/documents.h"
#include "tests/support/temp_dir.h"

namespace tolm::prep {
namespace {

namespace fs = std::filesystem;
using test::docx_entries;
using test::docx_part;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class DocxFiles : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::vector<test::ZipEntry>& entries) {
    const fs::path p = dir_.path() / name;
    test::write_zip(p, entries);
    return p;
  }
  // The display text a reader error reaches the page with.
  static std::string display(const std::expected<std::string, AppError>& r) {
    return r ? "ok: " + *r : r.error().display();
  }
  test::TempDir dir_;
};

TEST_F(DocxFiles, SampleDocumentsGiveTheirRunsAndParagraphBreaks) {
  struct Case {
    std::string file;
    std::string expected;
  } cases[] = {
      {"two-paragraphs.docx", "Hello\nWorld\n"},
      // Named and numeric references decode; other names add nothing.
      {"references.docx", "a & b < c AB de\n"},
      // Field codes, tabs, breaks, comments and CDATA add nothing; a self-closing paragraph adds
      // no break, an empty one written in full adds one.
      {"fields.docx", "onetwo\n\nx\n"},
      {"stored.docx", "Stored text\n"},
  };
  std::map<std::string, std::vector<test::ZipEntry>> samples;
  for (auto& s : test::sample_docx_files()) samples[s.file_name] = s.entries;
  for (const auto& c : cases) {
    const auto p = write(c.file, samples.at(c.file));
    EXPECT_EQ(display(read_docx_text(p.string())), "ok: " + c.expected) << c.file;
  }
}

TEST_F(DocxFiles, FailuresNameTheFileAndTheReason) {
  std::map<std::string, std::vector<test::ZipEntry>> samples;
  for (auto& s : test::sample_docx_files()) samples[s.file_name] = s.entries;
  const auto sheet = write("sheet.docx", samples.at("spreadsheet.docx"));
  EXPECT_EQ(display(read_docx_text(sheet.string())),
            "context error: '" + sheet.string() + "' is not a .docx file");

  // The entry name is matched exactly.
  const auto cased = write("cased.docx", {{"Word/Document.xml", docx_part("")}});
  EXPECT_EQ(display(read_docx_text(cased.string())),
            "context error: '" + cased.string() + "' is not a .docx file");

  const auto bad = write("mismatched.docx", samples.at("mismatched.docx"));
  EXPECT_TRUE(display(read_docx_text(bad.string())).starts_with("context error: bad docx xml: "))
      << display(read_docx_text(bad.string()));

  const fs::path text = dir_.path() / "notes.docx";
  spit(text, "just some text, not an archive\n");
  EXPECT_EQ(display(read_docx_text(text.string())),
            "context error: could not read '" + text.string() + "': Not a zip archive");

  const fs::path missing = dir_.path() / "missing.docx";
  EXPECT_EQ(display(read_docx_text(missing.string())),
            "context error: could not read '" + missing.string() + "': No such file or directory");

  const auto latin1 =
      write("latin1.docx", docx_entries(docx_part("<w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>")));
  EXPECT_EQ(display(read_docx_text(latin1.string())), "context error: could not read '" +
                                                          latin1.string() +
                                                          "': stream did not contain valid UTF-8");
}

TEST_F(DocxFiles, DamagedEntryFailsItsIntegrityCheck) {
  const auto p = write("damaged.docx",
                       docx_entries(docx_part("<w:p><w:r><w:t>Integrity</w:t></w:r></w:p>"), true));
  std::string bytes = slurp(p);
  const auto at = bytes.find("Integrity");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';  // same length, same XML shape: only the CRC can tell
  spit(p, bytes);
  const auto r = read_docx_text(p.string());
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().display(), "context error: could not read '" + p.string() + "': CRC error");
}

// Rewrites the uncompressed size recorded for every entry, in the local headers and the
// central directory, as an archive built to inflate to far more than it holds would declare it.
void declare_size(std::string& zip, std::uint32_t size) {
  const auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  for (auto at = zip.find("PK\x03\x04"); at != std::string::npos;
       at = zip.find("PK\x03\x04", at + 4))
    put(at + 22);
  for (auto at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4))
    put(at + 24);
}

TEST_F(DocxFiles, MainPartLargerThanTheCapIsRefusedUnread) {
  const auto p = write("bomb.docx", {{"word/document.xml", docx_part(""), true}});
  std::string bytes = slurp(p);
  declare_size(bytes, static_cast<std::uint32_t>(kDocxPartMaxBytes + 1));
  spit(p, bytes);
  const auto r = read_docx_text(p.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "context error: could not read '" + p.string() +
                                     "': word/document.xml is larger than 256 MiB");
}

TEST_F(DocxFiles, EncryptedMainPartIsNotADocument) {
  const fs::path p = dir_.path() / "locked.docx";
  const std::string part = docx_part("<w:p><w:r><w:t>secret</w:t></w:r></w:p>");
  int code = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  zip_source_t* src = zip_source_buffer(za, part.data(), part.size(), 0);
  const auto index = zip_file_add(za, "word/document.xml", src, 0);
  ASSERT_GE(index, 0);
  if (zip_file_set_encryption(za, index, ZIP_EM_AES_256, "pw") != 0) {
    zip_discard(za);
    GTEST_SKIP() << "this libzip cannot write encrypted entries";
  }
  ASSERT_EQ(zip_close(za), 0);
  const auto r = read_docx_text(p.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "context error: '" + p.string() + "' is not a .docx file");
}

TEST(DocxPart, MalformedXmlIsAnError) {
  const char* cases[] = {
      "<w:p><w:t>x</w:p></w:t>",  // end tag of another element
      "</w:p>",                   // end tag with nothing open
      "<w:p><w:t>x</w:t>",        // document ends inside an element
      "<w:p a=\"1>",              // unterminated attribute value
      "<w:p a=1/>",               // attribute value without quotes
      "<w:p>&amp</w:p>",          // reference without its semicolon
      "<w:p><!-- open comment",   // comment never closed
      "< w:p/>",                  // no name
  };
  for (const char* xml : cases) {
    auto r = docx_part_text(xml);
    ASSERT_FALSE(r) << xml << " gave " << *r;
    EXPECT_TRUE(r.error().display().starts_with("context error: bad docx xml: ")) << xml;
  }
}

TEST(XmlPull, ReportsEventsAsWritten) {
  XmlPull pull(
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"<x>\">]><a:b k='v>w'> t &e;<c/></a:b>");
  std::vector<std::pair<XmlEvent::Kind, std::string>> got;
  while (true) {
    auto e = pull.next();
    ASSERT_TRUE(e) << e.error();
    got.emplace_back(e->kind, std::string(e->value));
    if (e->kind == XmlEvent::Kind::Eof) break;
  }
  using K = XmlEvent::Kind;
  EXPECT_EQ(got, (std::vector<std::pair<K, std::string>>{{K::Start, "a:b"},
                                                         {K::Text, " t "},
                                                         {K::Reference, "e"},
                                                         {K::Empty, "c"},
                                                         {K::End, "a:b"},
                                                         {K::Eof, ""}}));
}

TEST(XmlPull, NumericReferencesOutsideUnicodeAddNothing) {
  struct Case {
    const char* ref;
    const char* out;
  } cases[] = {{"#65", "A"},   {"#x41", "A"},    {"#xE9", "\xC3\xA9"}, {"#0", ""},
               {"#xD800", ""}, {"#x110000", ""}, {"#99999999999", ""}, {"#", ""},
               {"#x", ""},     {"#1a", ""},      {"quot", "\""},       {"apos", "'"},
               {"gt", ">"},    {"nbsp", ""}};
  for (const auto& c : cases) {
    std::string out;
    append_reference(out, c.ref);
    EXPECT_EQ(out, c.out) << c.ref;
  }
}

}  // namespace
}  // namespace tolm::prep

#include "prep/docx.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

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

// An archive's end record: `entries` as the plain record holds them, and the ZIP64 record and
// locator in front of it where `zip64` is set (the plain counts then say 0xFFFF).
std::string end_records(std::uint64_t entries, bool zip64) {
  std::string out;
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  if (zip64) {
    put(0x06064b50, 4);
    put(44, 8);
    put(45, 2);
    put(45, 2);
    put(0, 4);
    put(0, 4);
    put(entries, 8);
    put(entries, 8);
    put(0, 8);
    put(0, 8);
    put(0x07064b50, 4);
    put(0, 4);
    put(0, 8);  // where the ZIP64 record starts
    put(1, 4);
  }
  put(0x06054b50, 4);
  put(0, 4);
  put(zip64 ? 0xFFFF : entries, 2);
  put(zip64 ? 0xFFFF : entries, 2);
  put(zip64 ? 0xFFFFFFFF : 0, 4);
  put(zip64 ? 0xFFFFFFFF : 0, 4);
  put(0, 2);
  return out;
}

// Counted from the end record alone: the archive reader, which would build a table of every
// entry first, never sees an archive with more entries than a Word document has. These hold no
// entries at all, so the reader itself would call them damaged.
TEST_F(DocxFiles, AnArchiveOfManyEntriesIsRefusedByItsCount) {
  struct Case {
    std::uint64_t entries;
    bool zip64;
  };
  for (const Case c : {Case{60'000, false}, Case{700'000, true}, Case{kDocxMaxEntries + 1, true}}) {
    const fs::path p = dir_.path() / "many.docx";
    spit(p, end_records(c.entries, c.zip64));
    const auto r = read_docx_text(p.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "context error: could not read '" + p.string() +
                                       "': the archive holds " + std::to_string(c.entries) +
                                       " entries, more than a Word document has");
  }
  // One at the limit goes on to the reader.
  const fs::path limit = dir_.path() / "limit.docx";
  spit(limit, end_records(kDocxMaxEntries, true));
  const auto r = read_docx_text(limit.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().find("entries, more than"), std::string::npos)
      << r.error().display();
}

// A real archive of more entries than a Word document has, whose end says fewer: the plain end
// record says one entry while a ZIP64 locator before it (which the archive reader follows
// whatever the plain record says) leads to the true count, or a second end record saying one
// entry hides in the comment of the plain record or in the ZIP64 record's extensible data. Each
// would have the reader build its table of every entry before a byte of text is read.
TEST_F(DocxFiles, AnEndThatHidesTheTrueCountIsRefused) {
  std::vector<test::ZipEntry> entries =
      docx_entries(docx_part("<w:p><w:r><w:t>counted</w:t></w:r></w:p>"), true);
  for (std::size_t i = entries.size(); i <= kDocxMaxEntries; ++i)
    entries.push_back({.name = "p/" + std::to_string(i), .content = "", .stored = true});
  const std::string plain = test::zip_bytes(entries);
  // The archive as written: its central directory, then a plain end record without a comment.
  const auto le = [](std::string_view bytes, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
    return v;
  };
  const std::size_t eocd = plain.size() - 22;
  ASSERT_EQ(le(plain, eocd, 4), 0x06054b50u);
  const std::uint64_t count = le(plain, eocd + 10, 2), cd_size = le(plain, eocd + 12, 4),
                      cd_at = le(plain, eocd + 16, 4);
  ASSERT_EQ(count, kDocxMaxEntries + 1);
  std::string out;
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto end_record = [&](std::uint64_t n, std::uint64_t size, std::uint64_t at,
                              std::string_view comment) {
    put(0x06054b50, 4);
    put(0, 4);
    put(n, 2);
    put(n, 2);
    put(size, 4);
    put(at, 4);
    put(comment.size(), 2);
    out += comment;
  };
  const auto fake = [&] {
    std::string saved = std::move(out);
    out.clear();
    end_record(1, cd_size, cd_at, "");
    return std::exchange(out, std::move(saved));
  }();
  enum class Hidden { PlainSaysOne, InTheComment, InTheZip64Record };
  for (Hidden hidden : {Hidden::PlainSaysOne, Hidden::InTheComment, Hidden::InTheZip64Record}) {
    out = plain.substr(0, eocd);
    const std::uint64_t zip64_at = out.size();
    const std::string extensible = hidden == Hidden::InTheZip64Record ? fake : "";
    put(0x06064b50, 4);
    put(44 + extensible.size(), 8);
    put(45, 2);
    put(45, 2);
    put(0, 4);
    put(0, 4);
    put(count, 8);
    put(count, 8);
    put(cd_size, 8);
    put(cd_at, 8);
    out += extensible;
    put(0x07064b50, 4);
    put(0, 4);
    put(zip64_at, 8);
    put(1, 4);
    if (hidden == Hidden::InTheComment)
      end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, fake);
    else
      end_record(1, 0xFFFFFFFF, 0xFFFFFFFF, "");
    const fs::path p = dir_.path() / "hidden-count.docx";
    spit(p, out);
    const std::string why = hidden == Hidden::PlainSaysOne
                                ? "the archive holds 10001 entries, more than a Word document has"
                                : "the archive ends in more than one end record";
    EXPECT_EQ(display(read_docx_text(p.string())),
              "context error: could not read '" + p.string() + "': " + why)
        << int(hidden);
  }
  // The same entries under an honest end are counted and refused as well; one fewer is read.
  spit(dir_.path() / "honest.docx", plain);
  EXPECT_EQ(display(read_docx_text((dir_.path() / "honest.docx").string())),
            "context error: could not read '" + (dir_.path() / "honest.docx").string() +
                "': the archive holds 10001 entries, more than a Word document has");
  entries.pop_back();
  spit(dir_.path() / "at-limit.docx", test::zip_bytes(entries));
  EXPECT_EQ(display(read_docx_text((dir_.path() / "at-limit.docx").string())), "ok: counted\n");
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

// Events of a whole document, with the pieces of a text run joined; or the error.
std::string events_of(XmlPull& pull) {
  std::string out;
  XmlEvent::Kind last = XmlEvent::Kind::Eof;
  while (true) {
    auto e = pull.next();
    if (!e) return out + "error: " + e.error().display();
    if (!(e->kind == XmlEvent::Kind::Text && last == XmlEvent::Kind::Text))
      out += "|" + std::to_string(static_cast<int>(e->kind)) + ":";
    out += e->value;
    last = e->kind;
    if (e->kind == XmlEvent::Kind::Eof) return out;
  }
}

// A stream that hands out `piece` bytes at a time.
XmlSource pieces_of(std::string_view doc, std::size_t piece) {
  return [doc, piece, at = std::size_t(0)](std::span<char> into) mutable {
    const std::size_t n = std::min({piece, into.size(), doc.size() - at});
    std::memcpy(into.data(), doc.data() + at, n);
    at += n;
    return std::optional<std::size_t>(n);
  };
}

// Read as a stream in pieces of any size, a document gives the same events and the same errors
// as held whole: markup cut anywhere is read on, and skipped parts are skipped across pieces.
TEST(XmlPull, AStreamReadsAsTheWholeDocument) {
  std::vector<std::string> docs = {
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"<x>\"> <!-- ]> -->]><a:b k='v>w'> t "
      "&e;&#x41;<c/><![CDATA[ ]]] ]]><!-- -- > --></a:b>",
      docx_part("<w:p><w:r><w:t xml:space=\"preserve\">caf\xC3\xA9 \xE2\x80\x94 "
                "\xF0\x9F\x99\x82</w:t></w:r></w:p>" +
                std::string(200'000, ' ') + "<w:p/>"),
      // Malformed: each error names the same byte either way.
      "<w:p><w:t>x</w:p></w:t>",
      "<w:p><w:t>x</w:t>",
      "<w:p a=\"1>",
      "<w:p a=1/>",
      "<w:p>&amp</w:p>",
      "<w:p><!-- open comment",
      "<w:p><![CDATA[ open",
      "<!DOCTYPE d [ <!ENTITY e 'open",
      "< w:p/>",
  };
  for (const auto& s : test::sample_docx_files())
    for (const auto& e : s.entries)
      if (e.name == "word/document.xml") docs.push_back(e.content);
  for (const auto& doc : docs) {
    XmlPull whole(doc);
    const std::string expected = events_of(whole);
    for (std::size_t piece : {1, 2, 3, 7, 4096, 1 << 20}) {
      XmlPull stream(pieces_of(doc, piece));
      EXPECT_EQ(events_of(stream), expected) << "pieces of " << piece << ": " << doc.substr(0, 80);
    }
  }
}

TEST(XmlPull, AStreamHoldsBoundedMarkupAndDepth) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // empty: read to its end
  };
  const auto nested = [](std::size_t depth) {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i) doc += "<a>";
    for (std::size_t i = 0; i < depth; ++i) doc += "</a>";
    return doc;
  };
  const std::vector<Case> cases = {
      {"deepest", nested(XmlPull::kMaxDepth), ""},
      {"too deep", nested(XmlPull::kMaxDepth + 1), "elements nested deeper than 1024"},
      {"longest tag", "<a v='" + std::string(XmlPull::kMaxMarkupBytes - 16, 'x') + "'></a>", ""},
      {"tag too long", "<a v='" + std::string(XmlPull::kMaxMarkupBytes, 'x') + "'></a>",
       "markup longer than 1048576 bytes"},
      // Text, comments and CDATA are never held whole.
      {"long text, comment, CDATA",
       "<a>" + std::string(3 << 20, 't') + "<!--" + std::string(3 << 20, 'c') + "--><![CDATA[" +
           std::string(3 << 20, 'd') + "]]></a>",
       ""},
  };
  for (const auto& c : cases) {
    XmlPull pull(pieces_of(c.doc, 64 * 1024));
    std::string error;
    while (true) {
      auto e = pull.next();
      if (!e) {
        error = e.error().display();
        break;
      }
      if (e->kind == XmlEvent::Kind::Eof) break;
    }
    EXPECT_TRUE(c.error.empty() ? error.empty() : error.starts_with(c.error))
        << c.name << ": " << error;
  }
}

TEST(XmlPull, AStreamThatCannotBeReadIsAnError) {
  int calls = 0;
  XmlPull pull([&calls](std::span<char> into) -> std::optional<std::size_t> {
    if (calls++ > 0) return std::nullopt;
    const std::string_view start = "<a>text";
    std::memcpy(into.data(), start.data(), start.size());
    return start.size();
  });
  EXPECT_EQ(events_of(pull), "error: the document could not be read at byte 0");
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

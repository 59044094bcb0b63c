#include "prep/context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/release.h"
#include "base/text.h"
#include "prep/docx.h"
#include "prep/pdf.h"
#include "tests/support/documents/documents.h"
#include "tests/support/release_mark.h"
#include "tests/support/temp_dir.h"

namespace tolm::prep {
namespace {

namespace fs = std::filesystem;
using test::write_file;

const bool pdf_helper_named = (test::use_built_pdf_helper(), true);

std::string display(const std::expected<std::string, AppError>& r) {
  return r ? "ok: " + *r : r.error().display();
}

TEST(SqueezeWhitespace, FoldsRunsAndLimitsBreaks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a \t\t  b", "a b"},
      {"a\n\n\n\n  b", "a\n\nb"},         // at most one empty line, no indent after a break
      {"a\r\nb", "a \nb"},                // CR before LF stays as a space for tidy_lines
      {"a\xC2\xA0\xE3\x80\x80z", "a z"},  // no-break and ideographic spaces are white space
      {"\n\n\nx", "\n\nx"},
      {"  lead", " lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(squeeze_whitespace(c.in), c.out) << c.in;
}

TEST(TidyLines, TrimsLinesAndFoldsEmptyOnes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  first  line  \r\n\r\n\r\n   second\r\n", "first  line\n\nsecond"},
      {"\n\n a \n", "a"},
      {"a\nb", "a\nb"},
      {"a\n \t\n\n\nb\n\n", "a\n\nb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_lines(c.in), c.out) << c.in;
}

TEST(FinishDocument, CutsAtTheCharacterLimitNeverInsideACharacter) {
  std::string big;
  for (int i = 0; i < 100'000; ++i)
    big +=
        "\xC3\xA9"
        "e";  // 200,000 characters, 300,000 bytes
  const std::string doc = finish_document(big);
  EXPECT_EQ(text::char_count(doc), kContextMaxChars);
  EXPECT_EQ(doc.size(), 180'000u);
  EXPECT_TRUE(text::is_valid_utf8(doc));
}

class ContextFiles : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = dir_.path() / name;
    write_file(p, content);
    return p;
  }
  test::TempDir dir_;
};

TEST_F(ContextFiles, ReadsTextMarkdownPdfAndWordFiles) {
  const auto txt = file("notes.txt", "line one\t \t with  gaps\n\n\n\n   line two\n");
  EXPECT_EQ(display(read_context_file(txt.string())), "ok: line one with gaps\n\nline two");

  const auto md = file("plan.MD", "# Plan\r\n\r\n- item\r\n");
  EXPECT_EQ(display(read_context_file(md.string())), "ok: # Plan \n\n- item");

  // Blanks around a quoted path with spaces, and an extension in capitals.
  const auto pdf = file("my cv/x.PDF", test::tiny_pdf("Known PDF text 42"));
  EXPECT_EQ(display(read_context_file("  \"" + pdf.string() + "\"\t")), "ok: Known PDF text 42");

  const fs::path docx = dir_.path() / "letter.Docx";
  test::write_zip(docx, test::docx_entries(test::docx_part(
                            "<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t>"
                            "</w:r></w:p>")));
  EXPECT_EQ(display(read_context_file(docx.string())), "ok: Hello\nWorld");
}

// A Word file is read only until the stored document is decided, and gives what its whole text
// would: what follows is never parsed or checked, however much of it there is.
TEST_F(ContextFiles, AWordFileIsReadOnlyAsFarAsTheStoredDocumentReaches) {
  struct Body {
    const char* name;
    std::string xml;
  };
  std::vector<Body> bodies = {{"words", ""}, {"mostly blanks", ""}};
  for (int i = 0; bodies[0].xml.size() < 1'500'000; ++i) {
    bodies[0].xml +=
        "<w:p><w:r><w:t xml:space=\"preserve\">word" + std::to_string(i) + " \t </w:t></w:r></w:p>";
    if (i % 7 == 0) bodies[0].xml += "<w:p></w:p><w:p></w:p>";
  }
  // One character other than white space a paragraph: more of them than a document keeps.
  for (int i = 0; i < 130'000; ++i)
    bodies[1].xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + std::string(i % 5, ' ') +
                     "x\xC2\xA0 \t" + std::string(20, ' ') + "</w:t></w:r></w:p><w:p></w:p>";
  struct Tail {
    const char* name;
    std::string xml;
  };
  const Tail tails[] = {
      {"nothing more", ""},
      {"broken XML", "<w:p><w:r><w:t>x</w:r></w:t></w:p>"},
      {"bytes that are not UTF-8", "<w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>"},
  };
  for (const auto& body : bodies) {
    const auto whole = docx_part_text(test::docx_part(body.xml));
    ASSERT_TRUE(whole) << whole.error().display();
    const std::string expected = finish_document(text::trim(squeeze_whitespace(*whole)));
    ASSERT_EQ(text::char_count(expected), kContextMaxChars) << body.name;
    for (const auto& tail : tails) {
      const fs::path p = dir_.path() / "long.docx";
      test::write_zip(p, test::docx_entries(test::docx_part(body.xml + tail.xml)));
      const auto read = read_context_file(p.string());
      ASSERT_TRUE(read) << body.name << ", " << tail.name << ": " << read.error().display();
      EXPECT_EQ(finish_document(*read), expected) << body.name << ", " << tail.name;
    }
  }
}

TEST_F(ContextFiles, RefusalsNameTheFileOrTheExtension) {
  const auto none = file("README", "text");
  const auto dotmd = file(".md", "text");
  const auto csv = file("table.CSV", "a,b");
  const auto latin1 = file("latin1.txt", "caf\xE9");
  const auto blank = file("blank.txt", " \t\n\n  \r\n");
  const auto broken = file("broken.pdf", "%PDF-1.4 nothing else");
  // 178 bytes for which the document library builds a table of a gigabyte, for half a minute.
  const auto bomb = file("bomb.pdf", test::pdf_with_object_number(23'456'783));
  const auto empty_docx = dir_.path() / "empty.docx";
  test::write_zip(empty_docx, test::docx_entries(test::docx_part("<w:p/>")));
  const std::string missing = (dir_.path() / "gone.md").string();

  const std::string unsupported = " — use .txt, .md, .pdf or .docx";
  struct Case {
    std::string path, expected;
  } cases[] = {
      {none.string(), "context error: unsupported file type '.'" + unsupported},
      {dotmd.string(), "context error: unsupported file type '.'" + unsupported},
      {dir_.path().string() + "/..", "context error: unsupported file type '.'" + unsupported},
      {csv.string(), "context error: unsupported file type '.csv'" + unsupported},
      {latin1.string(), "context error: could not read '" + latin1.string() +
                            "': stream did not contain valid UTF-8"},
      {missing, "context error: could not read '" + missing + "': No such file or directory"},
      {blank.string(),
       "context error: no readable text in '" + blank.string() + "' (scanned/image-only PDF?)"},
      {empty_docx.string(), "context error: no readable text in '" + empty_docx.string() +
                                "' (scanned/image-only PDF?)"},
      {broken.string(),
       "context error: could not read '" + broken.string() + "': not a readable PDF document"},
      {bomb.string(), "context error: could not read '" + bomb.string() +
                          "': the PDF needs more memory or time than a document of its size "
                          "can; it may be damaged"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(read_context_file(c.path)), c.expected) << c.path;
}

// A reader that is missing, and one that is not of this release (left by an update that did not
// replace it, or put there by hand), which is never run.
TEST_F(ContextFiles, APdfReaderThatCannotStartOrIsOfAnotherReleaseIsReported) {
  const auto pdf = file("cv.pdf", test::tiny_pdf("Known PDF text"));
  const char* built = std::getenv("TOLM_PDF_HELPER");
  ASSERT_NE(built, nullptr);
  const fs::path older = dir_.path() / "older-reader";
  const std::string other = test::other_release();
  test::copy_as_release(built, older, other);
  const fs::path foreign = dir_.path() / "foreign-reader";
  write_file(foreign, "#!/bin/sh\necho 'Known PDF text'\n");
  fs::permissions(foreign, fs::perms(0755));
  struct Case {
    fs::path helper;
    std::string why;
  };
  const std::vector<Case> cases = {
      {dir_.path() / "no-such-helper", "the PDF reader did not run: No such file or directory"},
      {older, "the PDF reader " + older.string() + " is from Tolm " + other + ", not " +
                  test::build_version() + "; install Tolm again"},
      {foreign, "the PDF reader " + foreign.string() + " is not from Tolm " +
                    test::build_version() + "; install Tolm again"},
  };
  for (const auto& c : cases) {
    set_pdf_helper(c.helper);
    const auto r = read_context_file(pdf.string());
    test::use_built_pdf_helper();
    EXPECT_EQ(display(r), "context error: could not read '" + pdf.string() + "': " + c.why);
  }
  // The reader of this release reads it.
  EXPECT_EQ(display(read_context_file(pdf.string())), "ok: Known PDF text");
}

// A running copy imports PDFs with the reader it started with, after an update (the package
// manager's, or its own before the restart) renamed the next release's reader over it. When the
// program's own file holds another release, an update replaced the files under the running copy:
// a reader found changed then calls for a restart, not for installing again, which would not help.
TEST_F(ContextFiles, APdfReaderReplacedWhileTheProgramRunsKeepsReading) {
  const auto pdf = file("cv.pdf", test::tiny_pdf("Known PDF text"));
  const char* built = std::getenv("TOLM_PDF_HELPER");
  ASSERT_NE(built, nullptr);
  const fs::path installed = dir_.path() / "lib/tolm/tolm-pdf-text";
  fs::create_directories(installed.parent_path());
  test::copy_as_release(built, installed, std::string(release::current()));
  set_pdf_helper(installed);
  hold_pdf_helper();
  test::copy_as_release(built, dir_.path() / "lib/tolm/.tolm-pdf-text.new", test::other_release());
  fs::rename(dir_.path() / "lib/tolm/.tolm-pdf-text.new", installed);
  const auto read = read_context_file(pdf.string());
  const auto again = read_context_file(pdf.string());
  test::use_built_pdf_helper();
  EXPECT_EQ(display(read), "ok: Known PDF text");
  EXPECT_EQ(display(again), "ok: Known PDF text");

  const fs::path updated_program = dir_.path() / "bin/tolm";
  test::copy_as_release(built, updated_program, test::other_release());
  EXPECT_EQ(release::mismatch(installed, "the PDF reader", updated_program),
            "Tolm was updated — restart Tolm");
  EXPECT_EQ(release::mismatch(installed, "the PDF reader", built),
            "the PDF reader " + installed.string() + " is from Tolm " + test::other_release() +
                ", not " + test::build_version() + "; install Tolm again");
}

TEST_F(ContextFiles, FilesPastTheSizeCapAreRefusedUnread) {
  for (const char* name : {"huge.txt", "huge.pdf", "huge.docx"}) {
    const fs::path p = dir_.path() / name;
    write_file(p, "");
    fs::resize_file(p, kContextFileMaxBytes + 1);  // sparse: no disk used
    EXPECT_EQ(display(read_context_file(p.string())),
              "context error: could not read '" + p.string() + "': file is larger than 64 MiB")
        << name;
  }
}

TEST(ContextFilePath, OnlyTheFiveKindsHaveAFile) {
  test::TempHome home;
  const fs::path dir = home.app_data() / "context";
  for (const char* kind : {"JD", "../../x", "", "resume.txt", "jd/../notes"}) {
    EXPECT_FALSE(context_file_path(kind)) << kind;
    EXPECT_FALSE(fs::exists(dir)) << kind;  // not even the folder is made
  }
  auto path = context_file_path("metrics");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / "metrics.txt");
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(ContextFilePath, RemovingAnUnknownKindDeletesNothing) {
  test::TempHome home;
  write_file(home.app_data() / "x", "outside");
  write_file(home.app_data() / "context" / "JD.txt", "upper");
  remove_context_file("../x");
  remove_context_file("JD");
  EXPECT_TRUE(fs::exists(home.app_data() / "x"));
  EXPECT_TRUE(fs::exists(home.app_data() / "context" / "JD.txt"));
  write_file(home.app_data() / "context" / "jd.txt", "lower");
  remove_context_file("jd");
  EXPECT_FALSE(fs::exists(home.app_data() / "context" / "jd.txt"));
}

TEST(ContextDocuments, KeepsNonEmptyValidFilesAsStored) {
  test::TempHome home;
  const fs::path dir = home.app_data() / "context";
  write_file(dir / "resume.txt", "");           // zero bytes: absent
  write_file(dir / "jd.txt", "\n");             // a line break is not empty
  write_file(dir / "notes.txt", "ab\xFF\xFE");  // not UTF-8: absent
  write_file(dir / "prep.txt", "  spaced  \n");
  // metrics.txt missing: absent
  write_file(dir / "other.txt", "not a kind");

  auto docs = load_context_documents();
  EXPECT_EQ(docs, (std::map<std::string, std::string>{{"jd", "\n"}, {"prep", "  spaced  \n"}}));
}

TEST(ContextDocuments, NoAppDataFolderMeansNoDocuments) {
  test::ScopedEnv env;
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  EXPECT_FALSE(context_file_path("jd"));
  EXPECT_TRUE(load_context_documents().empty());
}

}  // namespace
}  // namespace tolm::prep

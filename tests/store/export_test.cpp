/*
 * Checks how stored sessions, transcripts and answers become a JSON export file. Pure helpers are
 * pinned down first: the file name built from the database clock string, the exact two-space
 * document text, and the replacement of broken UTF-8. write_export is checked for the path it
 * picks, the file mode and its OS error messages. ExportWriter, fed row by row through
 * SqliteStore::export_to, must produce byte for byte what export_document gives for export_all. It
 * must leave no file when the export fails or is never finished. The folder lookup must prefer
 * Downloads, then app data, then fail.
 */
#include "store/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/paths.h"
#include "tests/store/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace tolm::store {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode; a file that cannot be opened reads as empty.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExportFile, NameComesFromTheDatabaseClock) {
  struct Case {
    const char* at;
    const char* name;
  } cases[] = {
      {"2024-05-01 12:34:56", "tavik-export-2024-05-01-123456.json"},
      {"", "tavik-export-.json"},
      {"a b:c d", "tavik-export-a-bc-d.json"},
  };
  // The name keeps the clock text but turns spaces into hyphens and drops colons, so "a b:c d"
  // becomes "a-bc-d". An empty clock puts .json right after the prefix.
  for (const auto& c : cases) EXPECT_EQ(export_file_name(c.at), c.name) << c.at;
}

TEST(ExportFile, DocumentIsTwoSpacePrettyWithoutFinalNewline) {
  // An empty export still lists both arrays, as [].
  ExportData empty{"2024-05-01 12:34:56", {}, {}};
  EXPECT_EQ(
      export_document(empty),
      "{\n  \"exported_at\": \"2024-05-01 12:34:56\",\n  \"sessions\": [],\n  \"answers\": []\n}");

  // A missing ended_at or session_id is written as null, and quotes and newlines inside text are
  // escaped.
  ExportData data{
      "2024-05-01 12:34:56",
      {SessionExport{1,
                     "2024-05-01 10:00:00",
                     std::nullopt,
                     {ExportLine{"Interviewer", "Final", "Tell me \"why\"", 1200}}},
       SessionExport{2, "2024-05-01 11:00:00", "2024-05-01 11:30:00", {}}},
      {AnswerRow{3, std::nullopt, "q", "a\nb", "openai", "gpt-4o", "2024-05-01 10:01:00"}}};
  EXPECT_EQ(export_document(data), R"({
  "exported_at": "2024-05-01 12:34:56",
  "sessions": [
    {
      "id": 1,
      "started_at": "2024-05-01 10:00:00",
      "ended_at": null,
      "transcript": [
        {
          "channel": "Interviewer",
          "kind": "Final",
          "text": "Tell me \"why\"",
          "ts_ms": 1200
        }
      ]
    },
    {
      "id": 2,
      "started_at": "2024-05-01 11:00:00",
      "ended_at": "2024-05-01 11:30:00",
      "transcript": []
    }
  ],
  "answers": [
    {
      "id": 3,
      "session_id": null,
      "question": "q",
      "answer": "a\nb",
      "provider": "openai",
      "model": "gpt-4o",
      "created_at": "2024-05-01 10:01:00"
    }
  ]
})");
}

TEST(ExportFile, InvalidUtf8InStoredTextIsReplacedNotFatal) {
  // Two invalid bytes in one string, and a multi-byte lead cut off at the end of another.
  ExportData data{"t", {}, {AnswerRow{1, 1, "bad \xff\xfe end", "caf\xc3", "p", "m", "t"}}};
  std::string doc;
  ASSERT_NO_THROW(doc = export_document(data));
  // Each invalid byte gets its own replacement sequence, and the cut lead byte before the closing
  // quote is replaced too.
  EXPECT_NE(doc.find("bad \xEF\xBF\xBD\xEF\xBF\xBD end"), std::string::npos) << doc;
  EXPECT_NE(doc.find("caf\xEF\xBF\xBD\""), std::string::npos) << doc;
}

TEST(ExportFile, WriteCreatesPrivateFileAndReplacesTheSameSecondsExport) {
  test::TempDir dir;
  // With umask 022 a plain create would give 0644, so the 0600 checked below comes from
  // write_export itself.
  auto old = ::umask(022);
  ExportData big{"2024-05-01 12:34:56",
                 {},
                 {AnswerRow{1, std::nullopt, std::string(500, 'x'), "a", "p", "m", "t"}}};
  ExportData small{"2024-05-01 12:34:56", {}, {}};
  auto first = write_export(dir.path(), big);
  // Both writes use the same exported_at, so they land on the same name. Writing the larger
  // document first shows that the file is fully replaced, with no bytes left over.
  auto second = write_export(dir.path(), small);
  ::umask(old);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*second, dir.path() / "tavik-export-2024-05-01-123456.json");
  EXPECT_EQ(slurp(*second), export_document(small));
  struct stat st {};
  ASSERT_EQ(::stat(second->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ExportFile, WriteFailureIsTheSystemMessageWithItsCode) {
  test::TempDir dir;
  auto r = write_export(dir.path() / "missing", ExportData{"t", {}, {}});
  ASSERT_FALSE(r);
  // Errors read as the system message followed by the errno value: 2 for a missing folder, 20 when
  // the path is a plain file.
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
  test::write_file(dir.path() / "plain", "x");
  r = write_export(dir.path() / "plain", ExportData{"t", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Not a directory (os error 20)");
}

// The streamed export must be the very bytes the whole-document writer gives for the same rows.
TEST(ExportFile, StreamedFromTheStoreMatchesTheWholeDocumentWriter) {
  using testing::line;
  using testing::ok;
  struct Case {
    const char* name;
    std::function<void(SqliteStore&)> fill;
  } cases[] = {
      {"empty database", [](SqliteStore&) {}},
      {"sessions, lines and answers",
       [](SqliteStore& st) {
         auto a = ok(st.start_session());
         auto b = ok(st.start_session());
         auto c = ok(st.start_session());
         // Rows that stress the stream: escapes and a tab, broken UTF-8, a control byte, an empty
         // text, a timestamp beyond 32 bits, lines inserted out of time order, a session with no
         // lines, and an answer with no session.
         ok(st.insert_transcript(a, line(Speaker::Interviewer, "Tell me \"why\"\n\ttab", 1200)));
         ok(st.insert_transcript(c, line(Speaker::Candidate, "caf\xc3\xa9 \xff broken", 50)));
         ok(st.insert_transcript(a, line(Speaker::Candidate, "earlier", 300)));
         ok(st.insert_transcript(c, line(Speaker::Interviewer, "", 9'000'000'000)));
         ok(st.insert_answer(b, "q", "a\nb", "openai", "gpt-4o"));
         ok(st.insert_answer(std::nullopt, "free", "standing \u2014 \x01", "groq", "llama"));
         ok(st.end_session(a));
         ok(st.end_session(c));
       }},
      {"answers only",
       [](SqliteStore& st) { ok(st.insert_answer(std::nullopt, "q", "a", "p", "m")); }},
      {"sessions only",
       [](SqliteStore& st) {
         ok(st.start_session());
         ok(st.start_session());
       }},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto store = testing::open_ok(dir.path() / "tavik.db");
    ASSERT_TRUE(store);
    c.fill(*store);

    // The writer is shared with export_to, which streams every row into it; finish then returns
    // the path of the completed file.
    auto out = std::make_shared<ExportWriter>(dir.path());
    ok(store->export_to(out));
    auto path = out->finish();
    ASSERT_TRUE(path) << c.name << ": " << path.error();
    std::string streamed = slurp(*path);

    auto whole = ok(store->export_all());
    auto doc = json::parse_strict(streamed);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error();
    // exported_at is taken from the streamed file so the two documents can be compared byte for
    // byte.
    whole.exported_at = (*doc)["exported_at"].get<std::string>();  // the clock moved on
    EXPECT_EQ(streamed, export_document(whole)) << c.name;
    EXPECT_EQ(path->filename(), export_file_name(whole.exported_at)) << c.name;
    // Nothing but the export itself is left in the folder.
    std::size_t exports = 0;
    // Only .json entries are counted, so the database files in the folder do not count.
    for (const auto& e : fs::directory_iterator(dir.path()))
      exports += e.path().extension() == ".json";
    EXPECT_EQ(exports, 1u) << c.name;
  }
}

// Fields are written from the statement in place; a value of the wrong kind still fails the read
// as every other read does, and no file is left.
TEST(ExportFile, StoredValueOfTheWrongTypeFailsTheStreamedExport) {
  struct Case {
    const char* sql;
    const char* contains;
  } cases[] = {
      {"INSERT INTO transcript (session_id, channel, kind, text, ts_ms) VALUES (1, 'Candidate', "
       "'Final', x'6869', 1)",
       "decoding column 2: mismatched types; expected SQL type `TEXT`, found `BLOB`"},
      {"INSERT INTO answer (question, answer, provider, model) VALUES ('q', x'00', 'p', 'm')",
       "decoding column 3: mismatched types"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto store = testing::open_ok(dir.path() / "tavik.db");
    ASSERT_TRUE(store);
    testing::ok(store->start_session());
    // Writes a BLOB into a text column through a second connection, bypassing the store's typed
    // inserts.
    testing::RawDb(dir.path() / "tavik.db").exec(c.sql);
    {
      auto r = test::result(store->export_to(std::make_shared<ExportWriter>(dir.path())));
      ASSERT_FALSE(r) << c.sql;
      EXPECT_NE(r.error().display().find(c.contains), std::string::npos) << r.error().display();
    }
    // After the failure, no file whose name starts like an export may remain.
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find("tavik-export"), std::string::npos) << e.path();
  }
}

TEST(ExportFile, AnUnfinishedStreamLeavesNoFile) {
  test::TempDir dir;
  {
    ExportWriter out(dir.path());
    // begin and session start a document that is never finished; destroying the writer must remove
    // whatever it wrote.
    out.begin("2024-05-01 12:34:56");
    out.session(1, "2024-05-01 10:00:00", std::nullopt);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ExportFile, FolderIsDownloadsThenAppDataThenUnknown) {
  test::TempHome home;
  {
    test::ScopedEnv env;
    env.unset("XDG_CONFIG_HOME");
    auto folder = export_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, home.app_data());  // no Downloads folder yet
    fs::create_directories(home.home() / "Downloads");
    folder = export_folder();
    ASSERT_TRUE(folder);
    // Once a Downloads folder exists in the home, it wins over app data.
    EXPECT_EQ(*folder, home.home() / "Downloads");
  }
  test::ScopedEnv env;
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  env.unset("XDG_CONFIG_HOME");
  // Without HOME and the XDG variables no folder can be found, and the error reads unknown path.
  auto folder = export_folder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "unknown path");
}

TEST(ExportFile, DisplayPathReplacesBrokenBytes) {
  // A path byte that is not valid UTF-8 is replaced for display, and a valid path passes through
  // unchanged.
  EXPECT_EQ(display_path(fs::path("/tmp/a\xffz")), "/tmp/a\xEF\xBF\xBDz");
  EXPECT_EQ(display_path(fs::path("/tmp/ok")), "/tmp/ok");
}

}  // namespace
}  // namespace tolm::store

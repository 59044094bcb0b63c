/*
 * Drives the app's dispatcher through a test harness to check the context, skill-pack and
 * provisioning commands end to end. Each answer is compared, as compact JSON or as its "ERR
 * <text>" form, with an exact expected string. The context tests write Word, PDF and text files
 * under a temporary home and import them with context_set. They then read back the stored
 * <kind>.txt file and the harness's in-memory state. The provisioning tests point setup_check,
 * ollama_pull and whisper_download at a fake HTTP peer, then inspect its recorded requests and the
 * emitted events.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/dispatcher.h"
#include "base/json.h"
#include "base/paths.h"
#include "prep/docx.h"
#include "prep/packs.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/documents/documents.h"
#include "tests/support/http/fake_http.h"
#include "tests/support/temp_dir.h"

namespace tolm::app {
namespace {

namespace fs = std::filesystem;

// The comma expression turns the call to test::use_built_pdf_helper() into a bool initializer, so
// it runs once during static initialization, before any test.
const bool pdf_helper_named = (test::use_built_pdf_helper(), true);
using test::write_file;

// Command arguments travel as JSON text, so each test builds a json::Json object and passes its
// compact dump.
std::string args(const json::Json& object) {
  return json::dump_compact(object);
}

// Error texts come back as "ERR <text>", answers as their JSON.
std::string shown(const std::expected<std::string, std::string>& r) {
  return r ? *r : "ERR " + r.error();
}

// home_ is declared before h_, so the temporary home is built before the harness and is destroyed
// after it.
class ContextCommands : public ::testing::Test {
 protected:
  std::string set(const json::Json& a) { return shown(h_.call("context_set", args(a))); }
  fs::path context_dir() const { return home_.app_data() / "context"; }
  std::optional<std::string> stored(const std::string& kind) const {
    // Reads <app data>/context/<kind>.txt and yields nullopt when the file is absent, which
    // ClearRemovesOnlyAKindsOwnFile relies on after a clear.
    return paths::read_file(context_dir() / (kind + ".txt"));
  }
  test::TempHome home_;
  test::Harness h_;
};

TEST_F(ContextCommands, WordAndPdfFilesAreImportedAndCounted) {
  EXPECT_EQ(shown(h_.call("context_get")), "{}");

  const fs::path docx = home_.home() / "résumé.docx";
  test::write_zip(docx,
                  test::docx_entries(test::docx_part("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"
                                                     "<w:p><w:r><w:t>World</w:t></w:r></w:p>")));
  // Each Word paragraph becomes one line: "Hello" + "\n" + "World" is 5 + 1 + 5 = 11, the count
  // set answers with.
  EXPECT_EQ(set({{"kind", "resume"}, {"path", docx.string()}, {"text", nullptr}}), "11");
  EXPECT_EQ(shown(h_.call("context_get")), R"({"resume":11})");
  EXPECT_EQ(stored("resume"), "Hello\nWorld");
  EXPECT_EQ(h_.state().context.get().at("resume"), "Hello\nWorld");

  // Blanks and double quotes around a path with spaces, its extension in capitals.
  const fs::path pdf = home_.home() / "job ads" / "x.PDF";
  write_file(pdf, test::tiny_pdf("Senior Kubernetes engineer"));
  // The surrounding blanks and quotes are stripped and the ".PDF" extension is matched without
  // regard to case. "Senior Kubernetes engineer" is 6 + 1 + 10 + 1 + 8 = 26.
  EXPECT_EQ(set({{"kind", "jd"}, {"path", " \"" + pdf.string() + "\" "}}), "26");
  EXPECT_EQ(stored("jd"), "Senior Kubernetes engineer");
  EXPECT_EQ(shown(h_.call("context_get")), R"({"resume":11,"jd":26})");
}

// A Word file of far more archive entries than a real one has: refused with the file named, the
// earlier document kept.
TEST_F(ContextCommands, AWordFileOfTooManyEntriesIsRefused) {
  EXPECT_EQ(set({{"kind", "resume"}, {"text", "kept"}}), "4");
  const fs::path docx = home_.home() / "many.docx";
  std::vector<test::ZipEntry> entries =
      test::docx_entries(test::docx_part("<w:p><w:r><w:t>Hi</w:t></w:r></w:p>"));
  // Pads the archive with empty entries until it holds kDocxMaxEntries + 1, one past the limit,
  // which is the count the error reports.
  for (std::uint64_t i = entries.size(); i <= prep::kDocxMaxEntries; ++i)
    entries.push_back({"m/" + std::to_string(i), ""});
  test::write_zip(docx, entries);
  EXPECT_EQ(set({{"kind", "resume"}, {"path", docx.string()}}),
            "ERR context error: could not read '" + docx.string() + "': the archive holds " +
                std::to_string(entries.size()) + " entries, more than a Word document has");
  EXPECT_EQ(stored("resume"), "kept");
}

TEST_F(ContextCommands, PastedTextIsTidiedAndCut) {
  // A blank path never fails by itself; the trimmed text is used.
  EXPECT_EQ(set({{"kind", "notes"}, {"path", "   "}, {"text", "  hello \n"}}), "5");
  EXPECT_EQ(stored("notes"), "hello");

  // CRLF becomes LF, blanks at line ends are trimmed, and the three blank lines shrink to one
  // empty line, while the inner double space stays. "first  line" (11) + "\n\n" (2) + "second" (6)
  // = 19.
  EXPECT_EQ(set({{"kind", "prep"}, {"text", "  first  line \r\n\r\n\r\nsecond\r\n"}}), "19");
  EXPECT_EQ(stored("prep"), "first  line\n\nsecond");

  std::string big;
  for (int i = 0; i < 100'000; ++i) big += "\xC3\xA9x";  // 200,000 characters
  // Whatever the length of the paste, the stored text is cut so that the reported count is 120000.
  EXPECT_EQ(set({{"kind", "metrics"}, {"text", big}}), "120000");

  // A second import replaces the first and leaves the other kinds alone.
  EXPECT_EQ(set({{"kind", "notes"}, {"text", "again"}}), "5");
  EXPECT_EQ(stored("notes"), "again");
  // Replacing "notes" leaves the earlier-stored "prep" and "metrics" entries with their counts.
  EXPECT_EQ(shown(h_.call("context_get")), R"({"notes":5,"prep":19,"metrics":120000})");
}

TEST_F(ContextCommands, FailuresLeaveTheStoredDocumentAlone) {
  ASSERT_EQ(set({{"kind", "jd"}, {"text", "kept"}}), "4");
  const fs::path blank = home_.home() / "blank.txt";
  write_file(blank, " \n\t\n");
  const fs::path csv = home_.home() / "a.csv";
  write_file(csv, "a,b");
  // Each case must fail with its exact text. The case-sensitive kind, the missing or blank inputs,
  // and the unsupported extension fail even though pasted text is given, and the whitespace-only
  // file counts as having no text.
  struct Case {
    json::Json args;
    std::string expected;
  } cases[] = {
      {{{"kind", "JD"}, {"text", "x"}}, "ERR unknown context kind 'JD'"},
      {{{"kind", "jd"}}, "ERR provide a file path or pasted text"},
      {{{"kind", "jd"}, {"path", " "}, {"text", " \n "}}, "ERR provide a file path or pasted text"},
      {{{"kind", "jd"}, {"path", csv.string()}, {"text", "ignored"}},
       "ERR context error: unsupported file type '.csv' — use .txt, .md, .pdf or .docx"},
      {{{"kind", "jd"}, {"path", blank.string()}},
       "ERR context error: no readable text in '" + blank.string() + "' (scanned/image-only PDF?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.args), c.expected) << c.args.dump();
  // None of the failed calls touched the stored file or the in-memory document.
  EXPECT_EQ(stored("jd"), "kept");
  EXPECT_EQ(shown(h_.call("context_get")), R"({"jd":4})");
  // A missing "kind" is rejected while the arguments are parsed, with the dispatcher's
  // invalid_args wording rather than a context error.
  EXPECT_EQ(
      shown(h_.call("context_set", R"({"text":"x"})")),
      "ERR " + invalid_args("kind", "context_set", missing_required_key("context_set", "kind")));
}

TEST_F(ContextCommands, ClearRemovesOnlyAKindsOwnFile) {
  ASSERT_EQ(set({{"kind", "resume"}, {"text", "cv"}}), "2");
  write_file(home_.app_data() / "x", "outside the folder");
  write_file(context_dir() / "JD.txt", "not a kind");
  // Kinds that look like paths, differ in case or are unknown all answer null, and the two checks
  // below show that no file was deleted, whether inside the context folder or outside it.
  for (const char* kind : {"../../x", "../x", "JD", "nope"})
    EXPECT_EQ(shown(h_.call("context_clear", args({{"kind", kind}}))), "null") << kind;
  EXPECT_TRUE(fs::exists(home_.app_data() / "x"));
  EXPECT_TRUE(fs::exists(context_dir() / "JD.txt"));
  EXPECT_EQ(shown(h_.call("context_get")), R"({"resume":2})");

  // Clearing a kind that was never loaded still answers null.
  EXPECT_EQ(shown(h_.call("context_clear", R"({"kind":"metrics"})")), "null");  // not loaded
  EXPECT_EQ(shown(h_.call("context_clear", R"({"kind":"resume"})")), "null");
  EXPECT_FALSE(stored("resume"));
  EXPECT_EQ(shown(h_.call("context_get")), "{}");
}

TEST_F(ContextCommands, CoverageOfAnAnswerAgainstTheJobDescription) {
  EXPECT_EQ(shown(h_.call("jd_coverage", R"({"answer":"anything"})")), "null");
  // The text is 3 × 11 + 2 × 10 + 4 × 4 + 3 = 72 characters. AWS appears five times yet is in
  // neither list below, so only some words become terms.
  ASSERT_EQ(set({{"kind", "jd"},
                 {"text",
                  "Kubernetes Kubernetes Kubernetes Terraform Terraform AWS AWS AWS AWS "
                  "AWS"}}),
            "72");
  // Matching ignores case, since "KUBERNETES" matches, and the terms are reported in lower case.
  EXPECT_EQ(shown(h_.call("jd_coverage", R"({"answer":"I used KUBERNETES"})")),
            R"({"matched":["kubernetes"],"missed":["terraform"]})");
  EXPECT_EQ(shown(h_.call("jd_coverage", R"({"answer":""})")),
            R"({"matched":[],"missed":["kubernetes","terraform"]})");

  // A description of only common words yields empty lists, not null, because a description is
  // loaded.
  ASSERT_EQ(set({{"kind", "jd"}, {"text", "with the team and role"}}), "22");
  EXPECT_EQ(shown(h_.call("jd_coverage", R"({"answer":"x"})")), R"({"matched":[],"missed":[]})");

  // An empty description set directly in state answers null, just as when none is loaded.
  h_.state().context.with([](auto& docs) { docs["jd"] = ""; });
  EXPECT_EQ(shown(h_.call("jd_coverage", R"({"answer":"x"})")), "null");
}

// The first packs_list writes the built-in pack into <app data>/plugins and lists it, parsed from
// the same text the test parses.
TEST(PacksCommand, FirstCallSeedsTheBuiltInPack) {
  test::TempHome home;
  test::Harness h;
  auto r = h.call("packs_list");
  ASSERT_TRUE(r) << r.error();
  const fs::path dir = home.app_data() / "plugins";
  auto pack = prep::parse_skill_pack(prep::builtin_pack_text);
  ASSERT_TRUE(pack);
  EXPECT_EQ(*r, json::dump_compact(
                    json::Json{{"dir", dir.string()},
                               {"packs", json::Json::array({{{"name", pack->name},
                                                             {"description", pack->description},
                                                             {"body", pack->body}}})}}));
  EXPECT_EQ(fs::file_size(dir / "system-design.md"), 255u);
}

// With both XDG_DATA_HOME and HOME unset, no app data folder can be resolved, so the command fails
// instead of seeding.
TEST(PacksCommand, WithoutAnAppDataFolderItFails) {
  test::ScopedEnv env;
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  test::Harness h;
  EXPECT_EQ(shown(h.call("packs_list")), "ERR unknown path");
}

class ProvisionCommands : public ::testing::Test {
 protected:
  fs::path models() const { return home_.app_data() / "models"; }
  test::TempHome home_;
  test::FakeHttpPeer peer_;
  test::Harness h_;
};

TEST_F(ProvisionCommands, SetupCheckReportsTheDefaultModelAndTheListedModels) {
  // Of the five list entries, only the objects with a string "name" ("a" and "b") are reported.
  peer_.push(test::Reply::text(
      200, "OK", R"({"models":[{"name":"a"},{"size":1},{"name":5},"x",{"name":"b"}]})"));
  // The "/v1" suffix is dropped from baseUrl: the single request below goes to /api/tags at the
  // server root.
  auto r = h_.call("setup_check", args({{"baseUrl", peer_.url("/v1")}, {"whisperPath", ""}}));
  EXPECT_EQ(shown(r), args({{"whisper_ok", false},
                            {"whisper_path", (models() / "ggml-small.en.bin").string()},
                            {"ollama_ok", true},
                            {"models", {"a", "b"}}}));
  ASSERT_EQ(peer_.requests().size(), 1u);
  EXPECT_EQ(peer_.requests()[0].target, "/api/tags");
}

// Precedence: a given path is used when it names an existing file, even an empty one. Otherwise
// the models folder is searched, where base wins over tiny and the ggml-small.bin folder is passed
// over.
TEST_F(ProvisionCommands, SetupCheckPrefersTheGivenFileThenTableOrder) {
  const fs::path own = home_.home() / "my model.bin";
  test::write_file(own, "");
  test::write_file(models() / "ggml-tiny.en.bin", "");
  test::write_file(models() / "ggml-base.en.bin", "");
  fs::create_directories(models() / "ggml-small.bin");  // a folder is no model
  peer_.set_fallback(test::Reply::text(200, "OK", "{}"));

  auto check = [&](const std::string& given) {
    auto r = h_.call("setup_check", args({{"baseUrl", peer_.url()}, {"whisperPath", given}}));
    // On a failed call, the error text is wrapped as a JSON string, so the lookups below fail the
    // comparisons with the error visible.
    return r ? json::parse_strict(*r).value() : json::Json(r.error());
  };
  auto status = check(" \t" + own.string() + " ");
  EXPECT_EQ(status["whisper_ok"], true);
  EXPECT_EQ(status["whisper_path"], own.string());
  EXPECT_EQ(status["ollama_ok"], true);
  // A server answering "{}" counts as running, with no models.
  EXPECT_EQ(status["models"], json::Json::array());
  for (const std::string& given : {std::string(), home_.home().string(), (own.string() + "x")}) {
    status = check(given);
    EXPECT_EQ(status["whisper_ok"], true) << given;
    EXPECT_EQ(status["whisper_path"], (models() / "ggml-base.en.bin").string()) << given;
  }
}

TEST_F(ProvisionCommands, SetupCheckWithoutAServerStillAnswers) {
  peer_.push(test::Reply::text(200, "OK", "not json"));
  peer_.push(test::Reply::text(404, "Not Found", "{}"));
  const std::string missing_server = R"({"whisper_ok":false,"whisper_path":")" +
                                     (models() / "ggml-small.en.bin").string() +
                                     R"(","ollama_ok":false,"models":[]})";
  for (const std::string& base : {peer_.url(), peer_.url(), std::string(), std::string("ftp://x")})
    EXPECT_EQ(shown(h_.call("setup_check", args({{"baseUrl", base}, {"whisperPath", ""}}))),
              missing_server)
        << base;
  EXPECT_EQ(peer_.requests().size(), 2u);

  EXPECT_EQ(shown(h_.call("setup_check", R"({"whisperPath":""})")),
            "ERR invalid args `baseUrl` for command `setup_check`: command setup_check missing "
            "required key baseUrl");
  EXPECT_EQ(shown(h_.call("setup_check", R"({"baseUrl":""})")),
            "ERR invalid args `whisperPath` for command `setup_check`: command setup_check missing "
            "required key whisperPath");
}

TEST_F(ProvisionCommands, WhisperDownloadAnswersAPresentModelAtOnce) {
  // When the default model file already exists, a null or missing "model" returns its path without
  // downloading. Model names are matched exactly, so a difference in case is refused.
  test::write_file(models() / "ggml-small.en.bin", "");  // even an empty file is taken as is
  EXPECT_EQ(shown(h_.call("whisper_download", R"({"model":null})")),
            json::dump_compact((models() / "ggml-small.en.bin").string()));
  EXPECT_EQ(shown(h_.call("whisper_download", "{}")),
            json::dump_compact((models() / "ggml-small.en.bin").string()));
  EXPECT_EQ(shown(h_.call("whisper_download", R"({"model":"ggml-small.EN.bin"})")),
            "ERR unknown whisper model 'ggml-small.EN.bin'");
  EXPECT_TRUE(h_.events().events().empty());
}

TEST_F(ProvisionCommands, OllamaPullRelaysProgressToEveryWindow) {
  peer_.push(test::Reply::text(200, "OK",
                               "{\"status\":\"pulling manifest\"}\n{\"status\":\"success\"}\n"));
  // The answer is null, and the progress goes out as events instead.
  EXPECT_EQ(shown(h_.call("ollama_pull", args({{"baseUrl", peer_.url("/v1")}, {"model", "q:7b"}}))),
            "null");
  auto events = h_.events().events();
  // Four events: the opening line, "pulling manifest", "success" and the final "ready" at 100.
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "setup-progress");
    // The empty target sends each event to every window.
    EXPECT_EQ(e.target, "");
  }
  EXPECT_EQ(events[1].payload,
            R"({"task":"ollama","pct":null,"msg":"Pulling q:7b — pulling manifest"})");
  EXPECT_EQ(events[3].payload, R"({"task":"ollama","pct":100,"msg":"q:7b ready"})");
  EXPECT_EQ(peer_.requests().at(0).target, "/api/pull");
}

TEST_F(ProvisionCommands, GithubFetchRefusesANameBeforeAnyRequest) {
  EXPECT_EQ(shown(h_.call("github_fetch", R"({"user":"bad name!"})")),
            "ERR that doesn't look like a GitHub username");
}

TEST_F(ProvisionCommands, OpenOllamaSiteHandsThePageToTheBrowserOpener) {
  test::TempDir bin;
  const fs::path seen = bin.path() / "seen";
  const fs::path opener = bin.path() / "xdg-open";
  // The script writes its arguments, each followed by "|", to a side file and renames it, so the
  // polling loop below never reads a half-written record.
  test::write_file(opener, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + seen.string() +
                               ".new' && /bin/mv '" + seen.string() + ".new' '" + seen.string() +
                               "'\n");
  ::chmod(opener.c_str(), 0755);
  test::ScopedEnv env;
  // PATH holds only the temporary folder, so the fake xdg-open is the one found.
  env.set("PATH", bin.path().string());
  EXPECT_EQ(shown(h_.call("open_ollama_site")), "null");
  // The opener runs detached: wait for its record.
  for (int i = 0; i < 500 && !fs::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(paths::read_file(seen), "https://ollama.com/download|");

  fs::remove(opener);
  // With no opener on PATH, the launch fails, and the system's error text is passed through.
  EXPECT_EQ(shown(h_.call("open_ollama_site")), "ERR No such file or directory");
}

}  // namespace
}  // namespace tolm::app

/*
 * Tests loading provider plugins from a folder with open_provider_plugins. It reads each manifest
 * and returns one error text per refused entry, labelled with its file or folder name. It also
 * replaces the process-wide list of plugin presets that plugin_presets and find_provider read, and
 * because that list outlives each test, the fixture empties it before and after each one. A
 * manifest is either a JSON object or a positional array, and each accepted one becomes a
 * ProviderPreset.
 */
#include "llm/plugin_providers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tolm::llm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Builds an object manifest with one net capability for the given host. The doubled braces are
// literal braces for fmt, and extra is pasted after capabilities, so it must start with a comma.
std::string manifest(std::string_view id, std::string_view base_url, std::string_view host,
                     std::string_view extra = "") {
  return fmt::format(
      R"({{"id": "{}", "name": "Acme", "baseUrl": "{}", "needsKey": true, "defaultModel": "m1",)"
      R"( "capabilities": ["net:{}"]{}}})",
      id, base_url, host, extra);
}

class PluginProviders : public ::testing::Test {
 protected:
  void SetUp() override { replace_plugin_presets({}); }
  void TearDown() override { replace_plugin_presets({}); }

  // One manifest as a folder entry; the texts and the accepted presets of the scan.
  std::vector<std::string> scan_one(const std::string& text) {
    // Each scan rewrites the same p/provider.json, so it sees one manifest and its error texts
    // begin with p: .
    write_file(dir_.path() / "p" / "provider.json", text);
    return open_provider_plugins(dir_.path());
  }

  TempDir dir_;
};

TEST_F(PluginProviders, AcceptedManifestBecomesAPreset) {
  struct Case {
    std::string text;
    ProviderPreset want;
  };
  const std::string long_name(200, 'n');
  const std::string long_model(150, 'm');
  const std::vector<Case> cases = {
      {manifest("acme", "https://api.acme.test/v1/", "api.acme.test"),
       {"acme", "Acme", "https://api.acme.test/v1", true, false, "m1"}},
      {manifest("acme", "http://localhost:8080/x/v1", "localhost"),
       {"acme", "Acme", "http://localhost:8080/x/v1", true, true, "m1"}},
      {manifest("acme", "https://127.0.0.1/v1", "127.0.0.1"),
       {"acme", "Acme", "https://127.0.0.1/v1", true, true, "m1"}},
      {manifest("acme", "https://api.acme.test:8443/v1", "api.acme.test"),
       {"acme", "Acme", "https://api.acme.test:8443/v1", true, false, "m1"}},
      // Positional form; trims and cuts by characters; unknown keys skipped.
      {fmt::format(R"(["a-9", " {}é ", "https://h.test", false, "  {}", ["net:h.test"]])",
                   long_name, long_model),
       {"a-9", long_name.substr(0, 80), "https://h.test", false, false, long_model.substr(0, 120)}},
      {manifest("acme", "https://h.test/v1", "h.test", R"(, "description": {"x": [1, 2]})"),
       {"acme", "Acme", "https://h.test/v1", true, false, "m1"}},
      {"\t\r\n" + manifest("acme", "https://h.test", "h.test") + "\n ",
       {"acme", "Acme", "https://h.test", true, false, "m1"}},
  };
  // An accepted manifest gives no error text and becomes the only plugin preset, also found by its
  // id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan_one(c.text), std::vector<std::string>{});
    ASSERT_EQ(plugin_presets().size(), 1u);
    EXPECT_EQ(plugin_presets()[0], c.want);
    EXPECT_EQ(find_provider(c.want.id), c.want);
  }
}

TEST_F(PluginProviders, RefusedManifestGivesItsText) {
  const std::string caps =
      R"(capabilities must be exactly ["net:{}"] (the baseUrl host); undeclared or )"
      R"(unenforceable capabilities are denied)";
  struct Case {
    std::string text;
    std::string want;  // after "p: "
  };
  // Refusals cover the id pattern and built-in ids, a blank name, and keys matched with case, so
  // BaseUrl is not baseUrl. In the URL they cover a scheme other than lower-case http or https, a
  // missing host, user info, backslashes, spaces, queries, fragments and control characters. Plain
  // http away from localhost is refused, as is any capability list that is not exactly one net
  // entry for the host without its port. A four-element positional array has no capabilities and
  // fails that rule.
  const std::vector<Case> cases = {
      {manifest("Acme", "https://h.test", "h.test"), "id 'Acme' must be 1-32 chars of [a-z0-9-]"},
      {manifest(std::string(33, 'a'), "https://h.test", "h.test"),
       fmt::format("id '{}' must be 1-32 chars of [a-z0-9-]", std::string(33, 'a'))},
      {R"({"name": "x"})", "id '' must be 1-32 chars of [a-z0-9-]"},
      {manifest("openai", "https://h.test", "h.test"), "id 'openai' shadows a built-in provider"},
      {manifest("local", "https://h.test", "h.test"), "id 'local' shadows a built-in provider"},
      {R"({"id": "acme", "name": "   "})", "name is required"},
      {R"({"id": "acme", "name": "A", "BaseUrl": "https://h.test"})",
       "baseUrl must be an http(s) URL"},
      {manifest("acme", "ftp://h.test", "h.test"), "baseUrl must be an http(s) URL"},
      {manifest("acme", "HTTPS://h.test", "h.test"), "baseUrl must be an http(s) URL"},
      {manifest("acme", "https:///v1", ""), "baseUrl must be an http(s) URL"},
      // The host rule alone would read "localhost" here and send the key to evil.test.
      {manifest("acme", "http://localhost:1@evil.test/v1", "localhost"),
       "baseUrl must be an http(s) URL"},
      {manifest("acme", "https://user:pw@h.test/v1", "user"), "baseUrl must be an http(s) URL"},
      {manifest("acme", R"(https://h.test\\@evil.test/v1)", "h.test\\\\@evil.test"),
       "baseUrl must be an http(s) URL"},
      {manifest("acme", "https://h.test/v 1", "h.test"), "baseUrl must be an http(s) URL"},
      {manifest("acme", "https://h.test/v1?k=1", "h.test"), "baseUrl must be an http(s) URL"},
      {manifest("acme", "https://h.test/v1#f", "h.test"), "baseUrl must be an http(s) URL"},
      {manifest("acme", "https://h.test/\\u0001", "h.test"), "baseUrl must be an http(s) URL"},
      {manifest("acme", "http://h.test/v1", "h.test"),
       "plain http is only allowed for localhost (a key sent over http leaks)"},
      {manifest("acme", "https://h.test:8443/v1", "h.test:8443"),
       fmt::format(fmt::runtime(caps), "h.test")},
      {manifest("acme", "https://h.test/v1", "other.test"),
       fmt::format(fmt::runtime(caps), "h.test")},
      {R"({"id": "acme", "name": "A", "baseUrl": "https://h.test", "capabilities": []})",
       fmt::format(fmt::runtime(caps), "h.test")},
      {R"({"id": "acme", "name": "A", "baseUrl": "https://h.test",)"
       R"( "capabilities": ["net:h.test", "net:h.test"]})",
       fmt::format(fmt::runtime(caps), "h.test")},
      {R"(["acme", "A", "https://h.test", true])", fmt::format(fmt::runtime(caps), "h.test")},
      // The reader's own texts, with their positions.
      {R"({"id": "acme", "id": "acme"})", "duplicate field `id` at line 1 column 28"},
      {"{\"id\": \"acme\",\n \"needsKey\": \"yes\"}",
       "invalid type: string \"yes\", expected a boolean at line 2 column 18"},
      {R"({"id": null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"capabilities": ["net:a", 1]})",
       "invalid type: integer `1`, expected a string at line 1 column 29"},
      {R"(["a", "b", "c", false, "m", [], 7])",
       "invalid length 7, expected struct Manifest with at most 6 elements at line 1 column 33"},
      {R"("acme")", "invalid type: string \"acme\", expected struct Manifest at line 1 column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"id\": \"a\xFF\"}", "stream did not contain valid UTF-8"},
  };
  // Each refused manifest gives exactly one text and leaves no plugin preset behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan_one(c.text), std::vector<std::string>{"p: " + c.want});
    EXPECT_TRUE(plugin_presets().empty());
  }
}

TEST_F(PluginProviders, FolderEntriesLabelsDuplicatesAndTheCap) {
  const fs::path& d = dir_.path();
  // A top-level file is read only when its name ends in .provider.json with that exact case, so
  // provider.json and x.Provider.json are skipped. A subfolder counts only through its own
  // provider.json, so empty-folder gives no text.
  write_file(d / "provider.json", manifest("bare", "https://h.test", "h.test"));    // not read
  write_file(d / "x.Provider.json", manifest("case", "https://h.test", "h.test"));  // not read
  write_file(d / "empty-folder" / "other.json", "{}");
  write_file(d / "one.provider.json", manifest("zeta", "https://h.test", "h.test"));
  write_file(d / "bad.provider.json", "{");
  write_file(d / "dup" / "provider.json", manifest("zeta", "https://h.test", "h.test"));
  const auto errors = open_provider_plugins(d);
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  std::vector<std::string> sorted = errors;
  // Sorting fixes the order of the two texts, the parse failure and the duplicate zeta, for the
  // checks below.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted[0], "bad.provider.json: EOF while parsing an object at line 1 column 1");
  // Whichever of the two the listing met first stays; the other is the duplicate.
  EXPECT_TRUE(sorted[1] == "dup: duplicate id 'zeta'" ||
              sorted[1] == "one.provider.json: duplicate id 'zeta'")
      << sorted[1];
  ASSERT_EQ(plugin_presets().size(), 1u);
  EXPECT_FALSE(find_provider("bare"));
  EXPECT_FALSE(find_provider("case"));

  // Twenty-one valid manifests: twenty kept, sorted, and no text for the one left out.
  TempDir many;
  // Folder p00 holds id p20 and so on, so ids run opposite to folder order and the sort check
  // shows the list is ordered by id. Going over kMaxPluginPresets gives no error text.
  for (int i = 0; i < 21; ++i)
    write_file(many.path() / fmt::format("p{:02}", i) / "provider.json",
               manifest(fmt::format("p{:02}", 20 - i), "https://h.test", "h.test"));
  EXPECT_TRUE(open_provider_plugins(many.path()).empty());
  const auto list = plugin_presets();
  ASSERT_EQ(list.size(), kMaxPluginPresets);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));

  // A folder that is gone clears what an earlier scan loaded.
  EXPECT_TRUE(open_provider_plugins(d / "missing").empty());
  EXPECT_TRUE(plugin_presets().empty());
}

}  // namespace
}  // namespace tolm::llm

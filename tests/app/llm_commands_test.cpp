// provider_list and the key slot commands, through the real dispatcher: over an in-memory key
// store for the order of checks, and over a real gnome-keyring for the stored credential.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "llm/keystore.h"
#include "llm/providers.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/keyring/keyring_daemon.h"
#include "tests/support/memory_key_backend.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

using Answer = std::expected<std::string, std::string>;

// Each test gets a fresh temporary home, whose plugins folder the manifests go into, and its own
// dispatcher. TearDown empties the plug-in presets, so those a provider_list call installed are
// not still in provider_presets() when the next test runs.
class ProviderList : public ::testing::Test {
 protected:
  void TearDown() override { llm::replace_plugin_presets({}); }

  // The entry is a path under the plugins folder: either a folder holding provider.json or a bare
  // file named *.provider.json. The test writes both forms.
  void write_plugin(const std::string& entry, const std::string& text) {
    write_file(home_.app_data() / "plugins" / entry, text);
  }

  TempHome home_;
  Harness h_;
};

// The braces around the object are doubled to get past fmt. The name is padded with spaces, so the
// listing must trim it. The host becomes the manifest's single net: capability.
std::string plugin(std::string_view id, std::string_view base_url, std::string_view host) {
  return fmt::format(R"({{"id": "{}", "name": " Acme ", "baseUrl": "{}", "needsKey": true,)"
                     R"( "defaultModel": "m1", "capabilities": ["net:{}"]}})",
                     id, base_url, host);
}

TEST_F(ProviderList, BuiltInsThenPluginsWithTheRefusedManifests) {
  // No plug-in folder: the nine built-ins, ollama first.
  auto none = h_.call("provider_list");
  // The streamed error shows the dispatcher's text when the call fails.
  ASSERT_TRUE(none) << none.error();
  auto v = json::parse_strict(*none).value();
  ASSERT_EQ(v["providers"].size(), 9u);
  EXPECT_EQ(json::dump_compact(v["providers"][0]),
            R"j({"id":"ollama","name":"Ollama (local)","base_url":"http://localhost:11434/v1",)j"
            R"j("needs_key":false,"local":true,"default_model":"qwen2.5-coder:7b",)j"
            R"j("traits":{"reasoning_effort":"","effort_by_length":false,"small_context":false,)j"
            R"j("four_step":false,"cleans_screen_text":false,"digest_rank":0,"digest_model":"",)j"
            R"j("transcription_model":"","long_thinking":false}})j");
  // Each row's traits go with it, as the table has them.
  for (std::size_t i = 0; i < 9; ++i) {
    // The listed traits are checked against the live preset table, not fixed values, so a row
    // whose traits change still passes as long as the listing carries them.
    const auto& t = llm::provider_presets()[i].traits;
    const auto& listed = v["providers"][i]["traits"];
    EXPECT_EQ(listed["reasoning_effort"], t.reasoning_effort);
    EXPECT_EQ(listed["effort_by_length"], t.effort_by_length);
    EXPECT_EQ(listed["small_context"], t.small_context);
    EXPECT_EQ(listed["four_step"], t.four_step);
    EXPECT_EQ(listed["cleans_screen_text"], t.cleans_screen_text);
    EXPECT_EQ(listed["digest_rank"], t.digest_rank);
    EXPECT_EQ(listed["digest_model"], t.digest_model);
    EXPECT_EQ(listed["transcription_model"], t.transcription_model);
    EXPECT_EQ(listed["long_thinking"], t.long_thinking);
  }
  // Pins one non-default trait, so the loop is not only comparing rows that are all defaults.
  EXPECT_EQ(v["providers"][5]["traits"]["four_step"], true);
  EXPECT_EQ(v["errors"], json::Json::array());

  // The trailing slash is accepted and dropped: the listed base_url ends in /v1.
  write_plugin("aaa/provider.json", plugin("aaa", "https://api.aaa.test/v1/", "api.aaa.test"));
  // The part before the @ is user info, so the URL's real host is evil.test, not localhost. This
  // manifest must be refused.
  write_plugin("evil/provider.json",
               plugin("evil", "http://localhost:1@evil.test/v1", "localhost"));
  // Plain http to a host other than localhost is refused, with its own message.
  write_plugin("plain/provider.json",
               plugin("plain", "http://api.plain.test/v1", "api.plain.test"));
  // A bare manifest file whose id repeats a built-in. The error names the file, not the id.
  write_plugin("shadow.provider.json", plugin("groq", "https://h.test", "h.test"));
  auto listed = h_.call("provider_list");
  ASSERT_TRUE(listed) << listed.error();
  v = json::parse_strict(*listed).value();
  // The nine built-ins plus aaa; the other three manifests go to errors only.
  ASSERT_EQ(v["providers"].size(), 10u);
  for (std::size_t i = 0; i < 9; ++i)
    EXPECT_EQ(v["providers"][i]["id"], llm::provider_presets()[i].id);
  // After the built-ins although "aaa" sorts before "ollama".
  EXPECT_EQ(json::dump_compact(v["providers"][9]),
            R"({"id":"aaa","name":"Acme","base_url":"https://api.aaa.test/v1",)"
            R"("needs_key":true,"local":false,"default_model":"m1",)"
            R"("traits":{"reasoning_effort":"","effort_by_length":false,"small_context":false,)"
            R"("four_step":false,"cleans_screen_text":false,"digest_rank":0,"digest_model":"",)"
            R"("transcription_model":"","long_thinking":false}})");
  // The errors are sorted before comparing, so the order in which manifests are read does not
  // matter.
  std::vector<std::string> errors = v["errors"].get<std::vector<std::string>>();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "evil: baseUrl must be an http(s) URL",
                        "plain: plain http is only allowed for localhost (a key sent over http "
                        "leaks)",
                        "shadow.provider.json: id 'groq' shadows a built-in provider",
                    }));

  // Mended, it moves to the providers; removed, it leaves them and every lookup.
  write_plugin("plain/provider.json",
               plugin("plain", "https://api.plain.test/v1", "api.plain.test"));
  // Removing the folder takes aaa out. The mended plain, now https, becomes the tenth row, and
  // only the evil and shadow errors remain.
  std::filesystem::remove_all(home_.app_data() / "plugins" / "aaa");
  v = json::parse_strict(h_.call("provider_list").value()).value();
  EXPECT_EQ(v["providers"][9]["id"], "plain");
  EXPECT_EQ(v["errors"].size(), 2u);
  // The removal must also reach lookups by id, not just the listing.
  EXPECT_FALSE(llm::find_provider("aaa"));
}

// The in-memory backend is installed for this scope only. It records each key it is asked for and
// can be made to fail on one key.
TEST(KeyCommands, OrderOfChecksAndTheStoreUntouchedForUnknownProviders) {
  auto keys = std::make_shared<MemoryKeyBackend>();
  ScopedKeyBackend installed(keys);
  Harness h;
  // The first case has an empty key, yet the answer is the unknown provider, so the provider is
  // checked first. Ids are case-sensitive. A key of only spaces, tabs and U+3000 counts as empty.
  // Reads and deletes for an unknown provider answer false, all-false or null rather than an
  // error. An index that is a float or negative fails argument parsing, with that text.
  const std::vector<std::pair<std::string, Answer>> cases = {
      {R"(secret_set {"provider":"nope","key":""})", std::unexpected("unknown provider 'nope'")},
      {R"(secret_set {"provider":"OpenAI","key":"k"})",
       std::unexpected("unknown provider 'OpenAI'")},
      {R"(secret_set {"provider":"openai","key":" \t\u3000"})", std::unexpected("key is empty")},
      {R"(secret_exists {"provider":"nope"})", "false"},
      {R"(secret_slots {"provider":"nope"})", "[false,false,false,false,false]"},
      {R"(secret_delete {"provider":"nope","index":2})", "null"},
      {R"(secret_set {"provider":"openai","key":"k","index":2.0})",
       std::unexpected("invalid args `index` for command `secret_set`: invalid type: floating "
                       "point `2.0`, expected usize")},
      {R"(secret_delete {"provider":"openai","index":-1})",
       std::unexpected("invalid args `index` for command `secret_delete`: invalid value: "
                       "integer `-1`, expected usize")},
  };
  for (const auto& [call, want] : cases) {
    // Each case is the command name, one space, then its JSON arguments.
    const auto space = call.find(' ');
    EXPECT_EQ(h.call(call.substr(0, space), call.substr(space + 1)), want) << call;
  }
  // No case reached the key store: every refusal and unknown-provider answer happens before the
  // backend is called.
  EXPECT_EQ(keys->calls(), std::vector<std::string>{});

  // A blank key written by another program: a credential, but no usable key.
  keys->put("openai#1", "  ");
  // secret_exists only asks whether a credential is there. secret_slots also wants its text
  // non-blank, so the two differ here.
  EXPECT_EQ(h.call("secret_exists", R"({"provider":"openai","index":1})"), "true");
  EXPECT_EQ(h.call("secret_slots", R"({"provider":"openai"})"), "[false,false,false,false,false]");
  // A failing slot fails the scan with its text, though slot 0 was read.
  keys->put("openai", "k0");
  // Slot 0 now reads fine but slot 1 fails, and the whole scan fails with "keychain read: " before
  // the backend error's display text.
  keys->fail("openai#1", llm::StoreError::platform("boom"));
  EXPECT_EQ(h.call("secret_slots", R"({"provider":"openai"})"),
            std::unexpected("keychain read: Platform secure storage failure: boom"));
  // The last key asked for is slot 1: the scan stops at the first failing slot and never reads
  // slots 2 to 4.
  EXPECT_EQ(keys->calls().back(), "openai#1");
}

// Under a real Secret Service.
TEST(KeyCommandsKeyring, SlotsSetExistsDelete) {
  // Starts a real unlocked keyring for this test's lifetime. The dispatcher's default backend
  // stores into it.
  KeyringDaemon keyring;
  Harness h;
  // With no index the key goes to slot 0, trimmed of the spaces and newline around it.
  EXPECT_EQ(h.call("secret_set", R"({"provider":"openai","key":"  sk-zero \n"})"), "null");
  EXPECT_EQ(h.call("secret_set", R"({"provider":"openai","key":"sk-two","index":2})"), "null");
  // Only slots 0 and 2 hold keys.
  EXPECT_EQ(h.call("secret_slots", R"({"provider":"openai"})"), "[true,false,true,false,false]");
  // An index of null is read as slot 0, the same as leaving it out.
  EXPECT_EQ(h.call("secret_exists", R"({"provider":"openai","index":null})"), "true");
  EXPECT_EQ(h.call("secret_exists", R"({"provider":"openai","index":1})"), "false");

  // Stored trimmed, as a credential another program finds by service and account, with our label.
  auto lookup = keyring.run({"secret-tool", "lookup", "service", "Tolm", "account", "openai"});
  // The secret-tool lookup by service and account attributes gets the trimmed value.
  EXPECT_EQ(lookup.output, "sk-zero");
  auto search =
      keyring.run({"secret-tool", "search", "--all", "service", "Tolm", "account", "openai#2"});
  // The label is the account, a dot, then the service name.
  EXPECT_NE(search.output.find("label = openai#2.Tolm"), std::string::npos) << search.output;

  // Replacing keeps one credential per slot.
  EXPECT_EQ(h.call("secret_set", R"({"provider":"openai","key":"sk-new","index":0})"), "null");
  // Storing to a filled slot replaces its credential: a lookup gives only the new key.
  EXPECT_EQ(llm::read_api_key(*llm::key_backend(), "openai").value(), "sk-new");

  EXPECT_EQ(h.call("secret_delete", R"({"provider":"openai","index":2})"), "null");
  // Deleting an already empty slot is not an error: it answers null again.
  EXPECT_EQ(h.call("secret_delete", R"({"provider":"openai","index":2})"), "null");
  EXPECT_EQ(h.call("secret_slots", R"({"provider":"openai"})"), "[true,false,false,false,false]");
  // The unknown-provider check also holds with a real backend.
  EXPECT_EQ(h.call("secret_set", R"({"provider":"unknown","key":""})"),
            Answer(std::unexpected("unknown provider 'unknown'")));
}

TEST(KeyCommandsKeyring, NoCollectionIsNoAccess) {
  // The keyring starts with its collection locked, so storing cannot reach it.
  KeyringDaemon keyring(KeyringDaemon::Options{.unlock = false});
  Harness h;
  auto stored = h.call("secret_set", R"({"provider":"groq","key":"k"})");
  ASSERT_FALSE(stored);
  // Only the prefix is checked; the rest of the message comes from the platform.
  EXPECT_TRUE(
      stored.error().starts_with("keychain store: Couldn't access platform secure storage: "))
      << stored.error();
}

}  // namespace
}  // namespace tolm::test

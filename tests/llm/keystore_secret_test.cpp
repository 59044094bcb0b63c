// The key store over a real Secret Service: gnome-keyring on a private bus, one per test.
#include <gtest/gtest.h>

#include <chrono>

#include "llm/keystore.h"
#include "tests/support/keyring/keyring_daemon.h"

namespace tolm::llm {
namespace {

using namespace std::chrono_literals;
using test::KeyringDaemon;

// Another program's credential under the same service and account.
void store_with_secret_tool(KeyringDaemon& keyring, const std::string& account,
                            const std::string& key) {
  auto r = keyring.run(
      {"secret-tool", "store", "--label=other", "service", "Tolm", "account", account}, 60s, key);
  ASSERT_EQ(r.status, 0) << r.output;
}

TEST(SecretServiceKeys, KeysOfOtherProgramsAreReadAsStored) {
  KeyringDaemon keyring;
  auto backend = secret_service_backend();
  store_with_secret_tool(keyring, "groq#1", " k1 ");
  store_with_secret_tool(keyring, "groq#2", "   ");
  store_with_secret_tool(keyring, "groq#3", "k3");
  EXPECT_EQ(read_api_key(*backend, "groq#1").value(), " k1 ");
  EXPECT_EQ(read_api_key(*backend, "groq#4").value(), std::nullopt);
  EXPECT_EQ(read_key_slots_task(*backend, "groq"), (KeyList{" k1 ", "k3"}));
  EXPECT_EQ(read_credential_with_timeout("groq"), (KeyList{" k1 ", "k3"}));

  // Deleting removes it for everyone; a second delete finds nothing and still succeeds.
  EXPECT_TRUE(delete_api_key(*backend, "groq#3"));
  EXPECT_TRUE(delete_api_key(*backend, "groq#3"));
  EXPECT_NE(keyring.run({"secret-tool", "lookup", "service", "Tolm", "account", "groq#3"}).status,
            0);
}

// A locked keyring hides its secrets without an error: it must read as no access, not as an
// empty slot (which would look like a key the user never saved).
TEST(SecretServiceKeys, LockedOrMissingStoreIsNoAccess) {
  KeyringDaemon keyring;
  auto backend = secret_service_backend();
  ASSERT_TRUE(store_api_key(*backend, "openai", "sk-1"));
  keyring.lock();
  const std::string locked = "Couldn't access platform secure storage: ";
  auto read = read_api_key(*backend, "openai");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "keychain read: " + locked + "the keyring is locked");
  auto stored = store_api_key(*backend, "openai", "sk-2");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().display().starts_with("keychain store: " + locked))
      << stored.error().display();
  EXPECT_EQ(read_credential_with_timeout("openai").error().display().substr(0, 15 + locked.size()),
            "keychain read: " + locked);

  keyring.stop_daemon();
  read = read_api_key(*backend, "openai");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().display().starts_with("keychain read: " + locked))
      << read.error().display();
}

// With no Secret Service installed (the package only recommends one), no key can be kept, and
// the error names what to install, as reading screen text does without its engine.
TEST(SecretServiceKeys, NoSecretServiceInstalledNamesThePackage) {
  KeyringDaemon bus({.unlock = false, .daemon = false});
  auto backend = secret_service_backend();
  const std::string missing =
      "Couldn't access platform secure storage: no Secret Service is installed (Debian package "
      "gnome-keyring)";
  auto read = read_api_key(*backend, "openai");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "keychain read: " + missing);
  auto stored = store_api_key(*backend, "openai", "sk-1");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "keychain store: " + missing);
}

// The store does not answer: the read gives up at its deadline, well before a model load's.
TEST(SecretServiceKeys, TimedReadOfAStoppedStore) {
  KeyringDaemon keyring;
  ASSERT_TRUE(store_api_key(*secret_service_backend(), "openai", "sk-1"));
  keyring.pause();
  const auto start = std::chrono::steady_clock::now();
  auto keys = read_credential_with_timeout("openai");
  const auto waited = std::chrono::steady_clock::now() - start;
  keyring.resume();
  EXPECT_EQ(keys, fail("credential store timed out"));
  EXPECT_GE(waited, kCredentialReadLimit);
  EXPECT_LT(waited, 20s);
  // Once the store answers again, a new read gets its keys.
  EXPECT_EQ(read_credential_with_timeout("openai"), KeyList{"sk-1"});
}

}  // namespace
}  // namespace tolm::llm

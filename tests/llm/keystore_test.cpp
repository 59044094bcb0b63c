#include "llm/keystore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/providers.h"
#include "tests/support/memory_key_backend.h"

namespace tolm::llm {
namespace {

using namespace std::chrono_literals;
using test::MemoryKeyBackend;
using test::ScopedKeyBackend;

TEST(KeyStore, SlotAccounts) {
  EXPECT_EQ(key_slot_account("openai", 0), "openai");
  EXPECT_EQ(key_slot_account("openai", 1), "openai#1");
  EXPECT_EQ(key_slot_account("groq", 4), "groq#4");
  EXPECT_EQ(key_slot_account("groq", 18446744073709551615ull), "groq#18446744073709551615");
}

TEST(KeyStore, ReadStoreDeleteTexts) {
  MemoryKeyBackend keys;
  // An empty slot is no key and no error; a stored key comes back untrimmed.
  EXPECT_EQ(read_api_key(keys, "openai").value(), std::nullopt);
  keys.put("openai", "  sk-1 ");
  EXPECT_EQ(read_api_key(keys, "openai").value(), "  sk-1 ");

  // Deleting an empty slot succeeds; other failures keep their text inside the operation's.
  EXPECT_TRUE(delete_api_key(keys, "openai#3"));
  keys.fail("openai#2", StoreError::no_access("the keyring is locked"));
  EXPECT_EQ(read_api_key(keys, "openai#2").error().display(),
            "keychain read: Couldn't access platform secure storage: the keyring is locked");
  EXPECT_EQ(store_api_key(keys, "openai#2", "k").error().display(),
            "keychain store: Couldn't access platform secure storage: the keyring is locked");
  EXPECT_EQ(delete_api_key(keys, "openai#2").error().display(),
            "keychain delete: Couldn't access platform secure storage: the keyring is locked");

  // Limits: the key by its UTF-16 length (a character outside the BMP counts two units), the
  // account by its bytes. A refused key leaves the slot as it was.
  keys.put("groq", "old");
  EXPECT_TRUE(store_api_key(keys, "groq", std::string(1280, 'k')));
  EXPECT_EQ(store_api_key(keys, "groq", std::string(1281, 'k')).error().display(),
            "keychain store: Attribute 'password encoded as UTF-16' is longer than platform "
            "limit of 2560 chars");
  std::string astral;
  for (int i = 0; i < 640; ++i) astral += "\xF0\x9F\x94\x91";  // U+1F511, two units each
  EXPECT_TRUE(store_api_key(keys, "groq", astral));
  EXPECT_FALSE(store_api_key(keys, "groq", astral + "k"));
  EXPECT_EQ(keys.get("groq"), astral);
  EXPECT_EQ(read_api_key(keys, std::string(514, 'a')).error().display(),
            "keychain entry: Attribute 'user' is longer than platform limit of 513 chars");
}

TEST(KeyStore, SlotScanKeepsOrderSkipsBlanksAndFailsWhole) {
  MemoryKeyBackend keys;
  keys.put("groq#1", " k1 ");
  keys.put("groq#2", " \t ");
  keys.put("groq#3", "k3");
  EXPECT_EQ(read_key_slots_task(keys, "groq"), (KeyList{" k1 ", "k3"}));

  keys.put("groq", "k0");
  keys.fail("groq#2", StoreError::platform("boom"));
  EXPECT_EQ(read_key_slots_task(keys, "groq"),
            fail("keychain read: Platform secure storage failure: boom"));
  // The slots after the failing one are not read.
  EXPECT_EQ(keys.calls().back(), "groq#2");
}

TEST(KeyStore, TimedReadSkipsTheStoreWhenNoKeyIsNeeded) {
  auto keys = std::make_shared<MemoryKeyBackend>();
  ScopedKeyBackend installed(keys);
  keys->put("ollama", "never read");
  EXPECT_EQ(read_credential_with_timeout("ollama"), KeyList{});
  EXPECT_EQ(read_credential_with_timeout("no-such-provider"), KeyList{});
  EXPECT_EQ(read_credential_with_timeout("Groq"), KeyList{});
  EXPECT_TRUE(keys->calls().empty());

  keys->put("groq#4", "k4");
  EXPECT_EQ(read_credential_with_timeout("groq"), KeyList{"k4"});
}

TEST(KeyStore, TimedReadGivesUpOnAStoreThatDoesNotAnswer) {
  auto keys = std::make_shared<MemoryKeyBackend>();
  ScopedKeyBackend installed(keys);
  keys->put("openai", "k0");
  keys->hold();
  EXPECT_EQ(read_credential_with_timeout("openai", 100ms), fail("credential store timed out"));
  // The next call starts a job of its own; once the store answers, both jobs end.
  EXPECT_EQ(read_credential_with_timeout("openai", 100ms), fail("credential store timed out"));
  keys->release();
  EXPECT_EQ(read_credential_with_timeout("openai", 10s), KeyList{"k0"});
}

}  // namespace
}  // namespace tolm::llm

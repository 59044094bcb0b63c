/*
 * Tests Minisign verification against keys and signatures made by the test signer. key_of parses a
 * signer's public key and fails the test on error. The first test checks verify's exact error text
 * for good and altered signatures. The second damages single lines of a valid signature file. The
 * third checks parse_public_key and base64_decode on the configured key and on malformed inputs.
 */
#include "shell/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/minisign/signer.h"
#include "web/config.h"

namespace tolm::shell::minisign {
namespace {

using test::MinisignKeys;

PublicKey key_of(const MinisignKeys& keys) {
  auto key = parse_public_key(keys.public_key_file());
  EXPECT_TRUE(key) << key.error();
  // A parse error has already failed the test; an empty PublicKey lets the case table still be
  // built.
  return key.value_or(PublicKey{});
}

TEST(MinisignTest, AcceptsOnlyTheSignedBytesUnderTheRightKey) {
  const MinisignKeys keys, other;
  // The \x7f literal is split off so that the hex escape does not swallow the following E. A
  // length of 20 covers the 19 written characters plus the literal's terminating NUL, so the
  // embedded NUL does not cut the message short.
  const std::string package = std::string(
      "\x7f"
      "ELF new program\0\x01\x02",
      20);
  std::string flipped = package;
  // Only one bit of the eighth byte changes, so the altered package keeps the same length.
  flipped[7] ^= 0x01;
  // The signer's key id with another key's bytes: a key id alone proves nothing.
  PublicKey same_id_other_key = key_of(other);
  same_id_other_key.key_id = key_of(keys).key_id;

  struct Case {
    const char* name;
    PublicKey key;
    std::string signature;
    std::string message;
    std::string error;  // empty: verifies
  };
  // An empty error means verify must succeed. A key-id mismatch reports a different key, while a
  // matching id with the wrong key bytes fails only at the signature check. A trusted comment
  // replaced after signing has its own message.
  const std::vector<Case> cases = {
      {"prehashed", key_of(keys), keys.sign(package, MinisignKeys::Form::Prehashed), package, ""},
      {"plain", key_of(keys), keys.sign(package, MinisignKeys::Form::Plain), package, ""},
      {"empty file", key_of(keys), keys.sign(""), "", ""},
      {"flipped byte, prehashed", key_of(keys), keys.sign(package), flipped,
       "the update's signature does not match the package"},
      {"flipped byte, plain", key_of(keys), keys.sign(package, MinisignKeys::Form::Plain), flipped,
       "the update's signature does not match the package"},
      {"a byte more", key_of(keys), keys.sign(package), package + "x",
       "the update's signature does not match the package"},
      {"another key", key_of(keys), other.sign(package), package,
       "the update was signed with a different key"},
      {"same key id, other key", same_id_other_key, keys.sign(package), package,
       "the update's signature does not match the package"},
      {"trusted comment swapped", key_of(keys),
       keys.sign_with_swapped_comment(package, "timestamp:1\tfile:old-release"), package,
       "the update's trusted comment does not match its signature"},
  };
  for (const auto& c : cases) {
    auto r = verify(c.key, c.signature, c.message);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      // ASSERT stops on an unexpected success, because r.error() below needs a failed result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

TEST(MinisignTest, RefusesMalformedSignatureFiles) {
  const MinisignKeys keys;
  const std::string good = keys.sign("data");
  auto line = [&](int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  // The signature line is decoded, its first byte is set to another letter, and it is encoded
  // again, which keeps the line well formed but with an algorithm verify does not know.
  const std::string unknown_alg = [&] {
    auto raw = base64_decode(line(1)).value();
    raw[0] = 'X';
    return test::base64(raw);
  }();
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // Each file differs from the good one in a single way, and every case except the unknown
  // algorithm reports the same malformed text.
  const std::vector<Case> cases = {
      {"empty", "", "the update's signature is malformed"},
      {"no trusted comment", line(0) + "\n" + line(1) + "\n",
       "the update's signature is malformed"},
      {"signature line not base64", line(0) + "\n%%%\n" + line(2) + "\n" + line(3) + "\n",
       "the update's signature is malformed"},
      {"short signature", line(0) + "\n" + test::base64("EDabc") + "\n" + line(2) + "\n" + line(3),
       "the update's signature is malformed"},
      {"unknown algorithm", line(0) + "\n" + unknown_alg + "\n" + line(2) + "\n" + line(3),
       "the update's signature uses an unknown algorithm"},
      {"global signature missing", line(0) + "\n" + line(1) + "\n" + line(2) + "\n\n",
       "the update's signature is malformed"},
      {"extra line", good + "more\n", "the update's signature is malformed"},
  };
  for (const auto& c : cases) {
    auto r = verify(parse_public_key(keys.public_key_file()).value(), c.file, "data");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  // Windows line ends are read like Unix ones.
  std::string crlf;
  // Every \n in the good file becomes \r\n, and nothing else changes.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(verify(parse_public_key(keys.public_key_file()).value(), crlf, "data"));
}

TEST(MinisignTest, ReadsPublicKeysInTheConfiguredForm) {
  const MinisignKeys keys;
  // public_key_setting gives the key file in base64, as the configuration stores it, so it is
  // decoded before parsing.
  auto file = base64_decode(keys.public_key_setting());
  ASSERT_TRUE(file);
  auto key = parse_public_key(*file);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id, keys.key_id());
  // The compiled-in key is of the same form.
  auto configured = base64_decode(web::config::updater().pubkey);
  ASSERT_TRUE(configured);
  EXPECT_TRUE(parse_public_key(*configured));

  // Refused keys: empty text, a comment with no key line, a comment without the expected prefix
  // over a 42-byte line, and a key line of 10 bytes that holds an algorithm and key id but no key.
  for (std::string bad :
       {std::string(""), std::string("untrusted comment: x\n"),
        std::string("comment\n") + test::base64(std::string(42, 'E')) + "\n",
        std::string("untrusted comment: x\n") + test::base64("Ed12345678") + "\n"}) {
    auto r = parse_public_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "the public key is not a Minisign public key");
  }
  // base64_decode refuses a trailing newline and an input whose length is not a multiple of four.
  EXPECT_FALSE(base64_decode("QUJD\n"));
  EXPECT_FALSE(base64_decode("QUJ"));
  EXPECT_EQ(base64_decode("QUJD").value_or(""), "ABC");
}

}  // namespace
}  // namespace tolm::shell::minisign

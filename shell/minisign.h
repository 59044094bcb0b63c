#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

// Minisign signatures (Ed25519) as the updates are signed with them.
//
// A public-key file is two lines: "untrusted comment: …", then the base64 of "Ed", the 8-byte key
// id and the 32-byte key. A signature file is four lines: "untrusted comment: …"; the base64 of
// the algorithm ("Ed": the file itself is signed, "ED": its BLAKE2b-512 digest is), the key id
// and the 64-byte signature; "trusted comment: " and its text; the base64 of the global signature,
// which signs the signature bytes followed by the trusted comment's text, so that the comment
// cannot be swapped.
namespace tolm::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 (padding required, no line breaks); nothing on any other input.
Result<std::string> base64_decode(std::string_view text);

Result<PublicKey> parse_public_key(std::string_view file_text);
Result<Signature> parse_signature(std::string_view file_text);

// The trusted comment of a signature file, once its global signature holds under `key`: what the
// signer vouched for (release version, file name) before the signed file itself is at hand.
Result<std::string> trusted_comment(const PublicKey& key, std::string_view signature_file);

// Checks `message` against the signature file's text: the key id, the signature over the message
// (or its digest) and the global signature over the trusted comment. An error text when any of
// them does not hold.
Result<> verify(const PublicKey& key, std::string_view signature_file, std::string_view message);

}  // namespace tolm::shell::minisign

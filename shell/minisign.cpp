/*
 * Parses Minisign key and signature files and checks updates against them with libsodium's Ed25519
 * and BLAKE2b. Each file is split into lines, its base64 lines are decoded, and fixed-size fields
 * are copied into the header's structs once their lengths are checked. verify and trusted_comment
 * both go through parse_for, which matches the key id first; trusted_comment checks only the
 * global signature, so it works before the signed file is at hand.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tolm::shell::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Runs sodium_init once per process through the static's initialization and aborts when it failed,
// since no check below can run without it.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

// The lines of a key or signature file, without their line ends ("\n" or "\r\n"); a final line
// end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Example: "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty middle line, so a stray
  // blank line changes the line count the parsers check.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // Reads exactly N bytes; each caller checks the decoded length first, so the slice always holds
  // N.
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Room for three bytes per four characters plus slack: 8 characters give 9 bytes of room for at
  // most 6 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // The end check also rejects input whose trailing characters the decoder stopped before, not
  // only outright decoding errors.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("invalid base64");
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // Exactly two lines; a blank line after the key line makes three and fails here.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail("the public key is not a Minisign public key");
  auto raw = base64_decode(lines[1]);
  // 42 bytes: the two algorithm letters, the 8-byte id and the 32-byte key.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    return fail("the public key is not a Minisign public key");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  const std::string malformed = "the update's signature is malformed";
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(malformed);
  auto raw = base64_decode(lines[1]);
  // 74 bytes: the two algorithm letters, the 8-byte id and the 64-byte signature.
  if (!raw || raw->size() != 74) return fail(malformed);
  Signature sig;
  if (raw->starts_with("ED")) {
    sig.prehashed = true;
  } else if (!raw->starts_with("Ed")) {
    return fail("the update's signature uses an unknown algorithm");
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  // The comment is kept without its prefix; the global signature covers exactly this text.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail(malformed);
  copy_into(sig.global_signature, *global);
  return sig;
}

namespace {

// The signature file parsed, when it names `key`.
Result<Signature> parse_for(const PublicKey& key, std::string_view signature_file) {
  ensure_sodium();
  auto sig = TRY(parse_signature(signature_file));
  if (sig.key_id != key.key_id) return fail("the update was signed with a different key");
  return sig;
}

// The global signature covers the signature bytes and the trusted comment.
Result<> check_comment(const PublicKey& key, const Signature& sig) {
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return fail("the update's trusted comment does not match its signature");
  return {};
}

}  // namespace

Result<std::string> trusted_comment(const PublicKey& key, std::string_view signature_file) {
  auto sig = TRY(parse_for(key, signature_file));
  TRY(check_comment(key, sig));
  return std::move(sig.trusted_comment);
}

Result<> verify(const PublicKey& key, std::string_view signature_file, std::string_view message) {
  auto sig = TRY(parse_for(key, signature_file));
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  auto signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t signed_len = message.size();
  // A prehashed signature signs the 64-byte BLAKE2b digest of the message, not the message itself.
  if (sig.prehashed) {
    crypto_generichash(digest.data(), digest.size(), signed_bytes, signed_len, nullptr, 0);
    signed_bytes = digest.data();
    signed_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes, signed_len, key.key.data()) !=
      0)
    return fail("the update's signature does not match the package");
  // The message signature is checked first, so a wrong package reports that error before any
  // comment mismatch.
  return check_comment(key, sig);
}

}  // namespace tolm::shell::minisign

/*
 * Writes Minisign key and signature files for tests with libsodium. Each MinisignKeys holds one
 * Ed25519 pair and an 8-byte key id, and every text it returns is built from those three arrays.
 * sign makes a detached signature over the message or its BLAKE2b digest, then a second, global
 * signature over that signature followed by the trusted comment, and lays both out as base64 lines
 * with the key id.
 */
#include "tests/support/minisign/signer.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>

namespace tolm::test {

namespace {

std::string_view bytes_of(const auto& array) {
  return {reinterpret_cast<const char*>(array.data()), array.size()};
}

}  // namespace

std::string base64(std::string_view bytes) {
  // For 3 input bytes the computed length is 5: four characters plus the NUL that the resize below
  // drops.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string release_comment(std::string_view version) {
  return fmt::format("timestamp:1765756800\tfile:tolm\tversion:{}", version);
}

MinisignKeys::MinisignKeys() {
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

MinisignKeys MinisignKeys::fixed() {
  // Built through the default constructor first so that sodium_init has run; the random pair and
  // id it made are then overwritten by the seeded ones.
  MinisignKeys k;
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  seed.fill(0x2A);
  crypto_sign_seed_keypair(k.public_.data(), k.secret_.data(), seed.data());
  k.key_id_ = {1, 2, 3, 4, 5, 6, 7, 8};
  return k;
}

std::string MinisignKeys::public_key_file() const {
  std::uint64_t id = 0;
  // Reads the id with byte 0 lowest, so the fixed id {1, ..., 8} prints as 0807060504030201.
  for (int i = 7; i >= 0; --i) id = (id << 8) | key_id_[static_cast<std::size_t>(i)];
  std::string line = "Ed";
  line += bytes_of(key_id_);
  line += bytes_of(public_);
  return fmt::format("untrusted comment: minisign public key {:016X}\n{}\n", id, base64(line));
}

std::string MinisignKeys::public_key_setting() const {
  return base64(public_key_file());
}

std::string MinisignKeys::sign(std::string_view message, Form form,
                               std::string_view trusted_comment) const {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  auto signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t signed_len = message.size();
  // For Prehashed the Ed25519 signature covers the 64-byte BLAKE2b digest instead of the message;
  // "ED" below marks that form and "Ed" the plain one.
  if (form == Form::Prehashed) {
    crypto_generichash(digest.data(), digest.size(), signed_bytes, signed_len, nullptr, 0);
    signed_bytes = digest.data();
    signed_len = digest.size();
  }
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, signed_bytes, signed_len, secret_.data());

  // The global signature covers the first signature's bytes followed by the comment, so a change
  // to either stops it from matching.
  std::string global_input(bytes_of(signature));
  global_input += trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_.data());

  std::string line = form == Form::Prehashed ? "ED" : "Ed";
  line += bytes_of(key_id_);
  line += bytes_of(signature);
  return fmt::format(
      "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
      base64(line), trusted_comment, base64(bytes_of(global)));
}

std::string MinisignKeys::sign_with_swapped_comment(std::string_view message,
                                                    std::string_view shown_comment) const {
  // Signs with the default form and comment, then replaces the text between "trusted comment: "
  // and the next newline; the global signature still covers the old comment, so it no longer
  // matches the one shown.
  std::string file = sign(message);
  const std::string_view prefix = "\ntrusted comment: ";
  auto start = file.find(prefix) + prefix.size();
  auto end = file.find('\n', start);
  return file.replace(start, end - start, shown_comment);
}

}  // namespace tolm::test

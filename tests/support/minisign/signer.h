#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// A Minisign key pair made for one test, and signature files in Minisign's text format, so update
// tests sign their own packages.
namespace tolm::test {

std::string base64(std::string_view bytes);

// The trusted comment of a signed release: when it was signed, the file, and the version it is.
std::string release_comment(std::string_view version);

class MinisignKeys {
 public:
  // A fresh Ed25519 key pair with a random key id.
  MinisignKeys();
  // The same pair and id in every run, for inputs that must not change between runs.
  static MinisignKeys fixed();

  // "untrusted comment: minisign public key …\n<base64 key line>\n"
  std::string public_key_file() const;
  // The form the updater is configured with: the public-key file in base64.
  std::string public_key_setting() const;

  enum class Form { Plain, Prehashed };
  // The signature file for `message`, its trusted comment signed into the global signature.
  std::string sign(std::string_view message, Form form = Form::Prehashed,
                   std::string_view trusted_comment = "timestamp:1765756800\tfile:tolm") const;
  // The same signature with a different trusted comment put in after signing.
  std::string sign_with_swapped_comment(std::string_view message,
                                        std::string_view shown_comment) const;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
};

}  // namespace tolm::test

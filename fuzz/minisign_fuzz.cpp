// Minisign public-key and signature files as the updater reads them, and the check of a package
// against a fixed key. A signature the fuzzer finds that verifies for a changed package or
// comment would be a forgery, so acceptance is checked against the signing key's own verdict.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/seeds.h"
#include "shell/minisign.h"
#include "tests/support/minisign/signer.h"

namespace {

namespace minisign = tolm::shell::minisign;

constexpr std::string_view kPackage = "the package";

const tolm::test::MinisignKeys& keys() {
  static const tolm::test::MinisignKeys k = tolm::test::MinisignKeys::fixed();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)minisign::base64_decode(text);
  (void)minisign::parse_public_key(text);
  static const auto key = *minisign::parse_public_key(keys().public_key_file());
  (void)minisign::trusted_comment(key, text);
  if (minisign::verify(key, text, kPackage)) {
    // Only the comment and the two signature lines count; the file around them may differ.
    auto sig = minisign::parse_signature(text);
    if (!sig) std::abort();
    const auto form = sig->prehashed ? tolm::test::MinisignKeys::Form::Prehashed
                                     : tolm::test::MinisignKeys::Form::Plain;
    auto expected = minisign::parse_signature(keys().sign(kPackage, form, sig->trusted_comment));
    if (!expected || expected->signature != sig->signature ||
        expected->global_signature != sig->global_signature)
      std::abort();
  }
  return 0;
}

namespace tolm::fuzz {

std::vector<Seed> seeds() {
  using Form = test::MinisignKeys::Form;
  const auto& k = keys();
  return {
      {"public.key", k.public_key_file()},
      {"prehashed.minisig", k.sign(kPackage)},
      {"plain.minisig", k.sign(kPackage, Form::Plain, "timestamp:1765756800\tfile:tolm")},
      {"version-comment.minisig", k.sign(kPackage, Form::Prehashed, "version:0.4.2 file:tolm")},
      {"other-package.minisig", k.sign("another package")},
      {"swapped-comment.minisig", k.sign_with_swapped_comment(kPackage, "version:9.9.9")},
      {"crlf.minisig",
       [&] {
         std::string out;
         for (char c : k.sign(kPackage)) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return out;
       }()},
      {"base64.txt", "RWQAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCk="},
  };
}

}  // namespace tolm::fuzz

// Signs an update package as a release of VERSION with a fresh key pair, for end-to-end update
// tests:
//   tolm_sign_update PACKAGE VERSION   prints {"pubkey": "<base64 key file>", "signature":
//   "<base64 .minisig>"}
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "tests/support/minisign/signer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tolm_sign_update PACKAGE VERSION\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tolm::test::MinisignKeys keys;
  tolm::json::Json out = tolm::json::Json::object();
  out["pubkey"] = keys.public_key_setting();
  out["signature"] = tolm::test::base64(keys.sign(
      package, tolm::test::MinisignKeys::Form::Prehashed, tolm::test::release_comment(argv[2])));
  std::printf("%s\n", tolm::json::dump_compact(out).c_str());
  return 0;
}

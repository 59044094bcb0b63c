// A provider plug-in's manifest: the reader, the position its errors name, and the checks that
// keep a key going only to the host the manifest declares.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/seeds.h"
#include "llm/plugin_providers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = tolm::llm::read_manifest(text);
  if (!manifest) return 0;
  auto preset = tolm::llm::manifest_preset(*manifest);
  // Accepted: the key may go over plain http only to this machine.
  if (preset && preset->base_url.starts_with("http://") && !preset->local) std::abort();
  return 0;
}

namespace tolm::fuzz {

std::vector<Seed> seeds() {
  return {
      {"https.json",
       R"({"id":"acme","name":"Acme AI","baseUrl":"https://api.acme.test/v1/",)"
       R"("needsKey":true,"defaultModel":"acme-1","capabilities":["net:api.acme.test"]})"},
      {"local.json", R"({"id":"lm","name":"LM","baseUrl":"http://localhost:1234/v1",)"
                     R"("capabilities":["net:localhost"]})"},
      {"array.json",
       R"(["acme","Acme","https://api.acme.test:8443",false,"m",["net:api.acme.test"]])"},
      {"too-long-array.json", R"(["a","b","c",true,"d",[],7])"},
      {"wrong-type.json", "{\n  \"id\": \"x\",\n  \"needsKey\": \"yes\"\n}"},
      {"user-in-url.json", R"({"id":"x","name":"X","baseUrl":"https://api.acme.test@evil.test/",)"
                           R"("capabilities":["net:api.acme.test"]})"},
      {"plain-remote.json", R"({"id":"x","name":"X","baseUrl":"http://10.0.0.1/v1",)"
                            R"("capabilities":["net:10.0.0.1"]})"},
      {"shadow.json",
       R"({"id":"openai","name":"X","baseUrl":"https://a.test","capabilities":["net:a.test"]})"},
      {"escaped-keys.json", R"({"\u0069d":"x","name":"\u00e9","capabilities":"net:x"})"},
      {"not-object.json", "\"text\""},
  };
}

}  // namespace tolm::fuzz

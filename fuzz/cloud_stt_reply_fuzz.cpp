// The cloud transcription reply. When the strict reader finds no repeated key at all, the answer
// must be the plain reading of the one-member record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "fuzz/seeds.h"
#include "speech/cloud_stt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = tolm::speech::parse_transcription(body);
  auto tree = tolm::json::parse_strict(body);
  if (!tree) return 0;
  const tolm::json::Json* text = nullptr;
  if (tree->is_object() && tree->contains("text")) text = &(*tree)["text"];
  if (tree->is_array() && tree->size() == 1) text = &(*tree)[0];
  const bool readable = text && text->is_string();
  if (readable != got.has_value()) std::abort();
  if (readable && *got != text->get<std::string>()) std::abort();
  return 0;
}

namespace tolm::fuzz {

std::vector<Seed> seeds() {
  return {
      {"object.json", R"({"text":"  Hello there.  ","x_groq":{"id":"req_1"},"duration":1.5})"},
      {"array.json", R"(["Hello"])"},
      {"empty-object.json", "{}"},
      {"two-texts.json", R"({"text":"a","text":"b"})"},
      {"nested-text.json", R"({"segments":[{"text":"a"},{"text":"b"}],"text":"ab"})"},
      {"not-string.json", R"({"text":1})"},
      {"surrogate.json", R"({"text":"\ud83c\udf89 \udc00"})"},
      {"array-two.json", R"(["a","b"])"},
  };
}

}  // namespace tolm::fuzz

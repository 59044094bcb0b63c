// The page's call message as the web view hands it over. Beyond crashes: a call is read as the
// strict reader reads the message, and an object whose "cmd" is text is always a call.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "fuzz/seeds.h"
#include "shell/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bridge = tolm::shell::bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto call = bridge::parse_call(text);
  const auto strict = tolm::json::parse_strict(text, {.reject_duplicate_keys = false});
  const bool is_call =
      strict && strict->is_object() && strict->contains("cmd") && (*strict)["cmd"].is_string();
  if (call.has_value() != is_call) std::abort();
  if (call && call->cmd != (*strict)["cmd"].get<std::string>()) std::abort();
  return 0;
}

namespace tolm::fuzz {

std::vector<Seed> seeds() {
  return {
      {"call.json", R"({"cmd":"assist_generate","args":{"question":"Why?","n":[1,2.5,null]},)"
                    R"("key":"00ff"})"},
      {"plugin.json", R"({"cmd":"plugin:updater|check","args":null,"key":"k"})"},
      {"surrogates.json",
       R"({"cmd":"x","args":{"s":"\ud800 \udc00 \ud83d\ude00 \ud800\ud800\udc00"}})"},
      {"escaped-quote.json", R"({"cmd":"a\"b\\","args":["\\ud800","\\\ud800"]})"},
      {"short-escape.json", R"({"cmd":"x","args":"\u12"})"},
      {"no-cmd.json", R"({"args":{}})"},
      {"not-object.json", "[1,2]"},
  };
}

}  // namespace tolm::fuzz

// The settings file. Whatever it holds, what was read must survive being written and read again,
// since every change rewrites the file whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings.h"
#include "fuzz/seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto settings = tolm::app::settings_parse(text);
  if (!(tolm::app::settings_parse(tolm::app::settings_serialize(settings)) == settings))
    std::abort();
  return 0;
}

namespace tolm::fuzz {

std::vector<Seed> seeds() {
  app::Settings s;
  s.hotkeys = {{"answer-latest", "Ctrl+Enter"}, {"panic-hide", "Ctrl+Shift+H"}};
  s.mic_open = true;
  return {
      {"written.json", app::settings_serialize(s)},
      {"defaults.json", app::settings_serialize({})},
      {"unknown-members.json", R"({"theme":{"a":[1,2]},"mic_open":true,"hotkeys":{}})"},
      {"wrong-type.json", R"({"taskbar_hide":"yes"})"},
      {"duplicate.json", R"({"mic_open":true,"mic_open":false})"},
      {"escaped-key.json", R"({"hotkeys":{"answer\u002dlatest":"Ctrl+\u00e9","":""}})"},
      {"bom.json", "\xEF\xBB\xBF{}"},
      {"not-object.json", "[true]"},
  };
}

}  // namespace tolm::fuzz

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The names of keys in a combination text, shared by the global-shortcut service's parser
// (case-blind, more names) and the forced-hotkey hook's (exact words, fewer names).
namespace tolm::app {

struct KeyName {
  std::string_view name;
  std::uint32_t keysym;  // X key symbol
  // The hook's key code; 0 for a name only the service knows.
  std::uint16_t hook_code;
};

// Main keys beside letters, digits and F keys, by exact lower-case name.
const KeyName* find_key_name(std::string_view name);
// The first name of `keysym` that the hook knows.
const KeyName* find_hook_key_name(std::uint32_t keysym);

// The shell::kMod* bit of a modifier word, by exact lower-case word.
std::optional<std::uint8_t> modifier_bit(std::string_view word);

}  // namespace tolm::app

#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The X key code of the key that a page's key code (KeyboardEvent.code: its place on the
// keyboard, named as the US layout labels it) names, for the keys whose symbol the layout
// decides: letters, digits and punctuation; 0 for any other.
unsigned layout_key_code(std::string_view code);

// The name a combination gives `keysym`: ours where there is one (a letter, a digit, "equal"),
// else X's name of it, in lower case where that names the same symbol; empty for none.
std::string combination_key_name(std::uint32_t keysym);

// A key symbol by X's name for it, as written or in lower case; 0 for none.
std::uint32_t keysym_of_x_name(std::string_view name);

// The shell::kMod* bit of a modifier word, by exact lower-case word.
std::optional<std::uint8_t> modifier_bit(std::string_view word);

}  // namespace tolm::app

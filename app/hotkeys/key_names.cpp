/*
 * Small constexpr tables turn the words of a combination into X key symbols and back: our key
 * names, with the hook's code where the hook has one; modifier words, mapped to shell modifier
 * bits; and the page key codes of the main block, mapped to X key codes. Every lookup is a linear,
 * exact-match scan, so callers lower-case first. combination_key_name and keysym_of_x_name fall
 * back to Xlib's keysym name functions, so a key of any layout can still be named and read back.
 */
#include "app/hotkeys/key_names.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "shell/app.h"

namespace tolm::app {

namespace {

// The first spelling of a symbol is its own name.
constexpr KeyName kKeyNames[] = {
    {"space", XK_space, 0x20},
    {"enter", XK_Return, 0x0D},
    {"return", XK_Return, 0},
    {"tab", XK_Tab, 0x09},
    {"escape", XK_Escape, 0x1B},
    {"esc", XK_Escape, 0},
    {"backspace", XK_BackSpace, 0x08},
    {"delete", XK_Delete, 0x2E},
    {"insert", XK_Insert, 0x2D},
    {"home", XK_Home, 0x24},
    {"end", XK_End, 0x23},
    {"pageup", XK_Prior, 0x21},
    {"pagedown", XK_Next, 0x22},
    {"up", XK_Up, 0x26},
    {"down", XK_Down, 0x28},
    {"left", XK_Left, 0x25},
    {"right", XK_Right, 0x27},
    {"arrowup", XK_Up, 0},
    {"arrowdown", XK_Down, 0},
    {"arrowleft", XK_Left, 0},
    {"arrowright", XK_Right, 0},
    {"equal", XK_equal, 0xBB},
    {"minus", XK_minus, 0xBD},
    {"comma", XK_comma, 0xBC},
    {"period", XK_period, 0xBE},
    {"slash", XK_slash, 0xBF},
    {"backslash", XK_backslash, 0xDC},
    {"semicolon", XK_semicolon, 0xBA},
    {"quote", XK_apostrophe, 0xDE},
    {"backquote", XK_grave, 0xC0},
    {"bracketleft", XK_bracketleft, 0xDB},
    {"bracketright", XK_bracketright, 0xDD},
    {"numpadadd", XK_KP_Add, 0},
    {"numpadsubtract", XK_KP_Subtract, 0},
    {"numpadmultiply", XK_KP_Multiply, 0},
    {"numpaddivide", XK_KP_Divide, 0},
    {"numpaddecimal", XK_KP_Decimal, 0},
    {"numpadenter", XK_KP_Enter, 0},
};

// Where the keys of the main block lie: the key codes of the evdev driver, which X numbers 8 up.
constexpr std::pair<std::string_view, unsigned> kLayoutKeys[] = {
    {"Digit1", 2},     {"Digit2", 3},     {"Digit3", 4},       {"Digit4", 5},
    {"Digit5", 6},     {"Digit6", 7},     {"Digit7", 8},       {"Digit8", 9},
    {"Digit9", 10},    {"Digit0", 11},    {"Minus", 12},       {"Equal", 13},
    {"KeyQ", 16},      {"KeyW", 17},      {"KeyE", 18},        {"KeyR", 19},
    {"KeyT", 20},      {"KeyY", 21},      {"KeyU", 22},        {"KeyI", 23},
    {"KeyO", 24},      {"KeyP", 25},      {"BracketLeft", 26}, {"BracketRight", 27},
    {"KeyA", 30},      {"KeyS", 31},      {"KeyD", 32},        {"KeyF", 33},
    {"KeyG", 34},      {"KeyH", 35},      {"KeyJ", 36},        {"KeyK", 37},
    {"KeyL", 38},      {"Semicolon", 39}, {"Quote", 40},       {"Backquote", 41},
    {"Backslash", 43}, {"KeyZ", 44},      {"KeyX", 45},        {"KeyC", 46},
    {"KeyV", 47},      {"KeyB", 48},      {"KeyN", 49},        {"KeyM", 50},
    {"Comma", 51},     {"Period", 52},    {"Slash", 53},       {"IntlBackslash", 86},
    {"IntlRo", 89},    {"IntlYen", 124},
};
// For example, "KeyZ" is evdev 44, which becomes X key code 52.
constexpr unsigned kEvdevToX = 8;

struct ModifierName {
  std::string_view name;
  std::uint8_t bit;
};

// Several words share one bit: "ctrl" and "control"; "alt" and "option"; "super", "meta", "win",
// "cmd" and "command".
constexpr ModifierName kModifierNames[] = {
    {"ctrl", shell::kModCtrl},     {"control", shell::kModCtrl}, {"shift", shell::kModShift},
    {"alt", shell::kModAlt},       {"option", shell::kModAlt},   {"super", shell::kModSuper},
    {"meta", shell::kModSuper},    {"win", shell::kModSuper},    {"cmd", shell::kModSuper},
    {"command", shell::kModSuper},
};

}  // namespace

const KeyName* find_key_name(std::string_view name) {
  // The returned pointer points into the static table, so it stays valid for the whole run.
  const auto it = std::ranges::find(kKeyNames, name, &KeyName::name);
  return it == std::end(kKeyNames) ? nullptr : it;
}

const KeyName* find_hook_key_name(std::uint32_t keysym) {
  // Skips the entries whose hook_code is 0: XK_Return gives "enter", never "return", and the
  // numpad names give null.
  const auto it = std::ranges::find_if(
      kKeyNames, [&](const KeyName& k) { return k.keysym == keysym && k.hook_code != 0; });
  return it == std::end(kKeyNames) ? nullptr : it;
}

unsigned layout_key_code(std::string_view code) {
  // Unknown codes such as "F1" or "Numpad0" give 0, which layout_key_name treats as no key.
  for (const auto& [name, evdev] : kLayoutKeys)
    if (name == code) return evdev + kEvdevToX;
  return 0;
}

std::string combination_key_name(std::uint32_t keysym) {
  // The X symbols of a–z and 0–9 equal their ASCII codes, so the cast gives the name directly.
  if (keysym >= XK_a && keysym <= XK_z) return std::string(1, static_cast<char>(keysym));
  if (keysym >= XK_0 && keysym <= XK_9) return std::string(1, static_cast<char>(keysym));
  // The first entry wins, so an aliased symbol gets its own name: XK_Escape gives "escape".
  const auto ours = std::ranges::find(kKeyNames, keysym, &KeyName::keysym);
  if (ours != std::end(kKeyNames)) return std::string(ours->name);
  const char* theirs = keysym == NoSymbol ? nullptr : XKeysymToString(keysym);
  if (!theirs) return {};
  std::string lower(theirs);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The lower-case form is kept only when reading it back gives the same symbol; where it names
  // another symbol or none, X's own spelling is kept.
  return keysym_of_x_name(lower) == keysym ? lower : std::string(theirs);
}

std::uint32_t keysym_of_x_name(std::string_view name) {
  const std::string text(name);
  // The exact spelling is tried first, since X names can differ by case alone; the all-lower-case
  // spelling is the fallback, and NoSymbol (0) means neither matched.
  const KeySym sym = XStringToKeysym(text.c_str());
  if (sym != NoSymbol) return static_cast<std::uint32_t>(sym);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return static_cast<std::uint32_t>(XStringToKeysym(lower.c_str()));
}

std::optional<std::uint8_t> modifier_bit(std::string_view word) {
  // The match is exact, so "Ctrl" misses unless the caller lower-cases it first.
  const auto it = std::ranges::find(kModifierNames, word, &ModifierName::name);
  if (it == std::end(kModifierNames)) return std::nullopt;
  return it->bit;
}

}  // namespace tolm::app

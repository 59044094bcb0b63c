#include "app/hotkeys/key_names.h"

#include <X11/keysym.h>

#include <algorithm>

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

struct ModifierName {
  std::string_view name;
  std::uint8_t bit;
};

constexpr ModifierName kModifierNames[] = {
    {"ctrl", shell::kModCtrl},     {"control", shell::kModCtrl}, {"shift", shell::kModShift},
    {"alt", shell::kModAlt},       {"option", shell::kModAlt},   {"super", shell::kModSuper},
    {"meta", shell::kModSuper},    {"win", shell::kModSuper},    {"cmd", shell::kModSuper},
    {"command", shell::kModSuper},
};

}  // namespace

const KeyName* find_key_name(std::string_view name) {
  const auto it = std::ranges::find(kKeyNames, name, &KeyName::name);
  return it == std::end(kKeyNames) ? nullptr : it;
}

const KeyName* find_hook_key_name(std::uint32_t keysym) {
  const auto it = std::ranges::find_if(
      kKeyNames, [&](const KeyName& k) { return k.keysym == keysym && k.hook_code != 0; });
  return it == std::end(kKeyNames) ? nullptr : it;
}

std::optional<std::uint8_t> modifier_bit(std::string_view word) {
  const auto it = std::ranges::find(kModifierNames, word, &ModifierName::name);
  if (it == std::end(kModifierNames)) return std::nullopt;
  return it->bit;
}

}  // namespace tolm::app

#include "web/config.h"

#include <vector>

namespace tolm::web::config {

namespace {

constexpr std::array<WindowConfig, 2> kWindows = {{
    {.label = "main",
     .url = "index.html",
     .title = "Tolm",
     .width = 420,
     .height = 600,
     .min_width = 360,
     .min_height = 480,
     .center = false,
     .resizable = true,
     .transparent = false,
     .decorations = true,
     .always_on_top = false,
     .skip_taskbar = false,
     .visible = true,
     .focus = true,
     .focusable = true,
     .shadow = true,
     .content_protected = true,
     .create = true},
    {.label = "overlay",
     .url = "index.html#overlay",
     .title = "Tolm Overlay",
     .width = 460,
     .height = 520,
     .min_width = std::nullopt,
     .min_height = std::nullopt,
     .center = true,
     .resizable = true,
     .transparent = true,
     .decorations = false,
     .always_on_top = true,
     .skip_taskbar = true,
     .visible = false,
     .focus = true,
     .focusable = false,
     .shadow = false,
     .content_protected = true,
     .create = true},
}};

constexpr UpdaterConfig kUpdater = {
    .endpoints = {"https://github.com/tolm-software/tavik/releases/latest/download/latest.json"},
    .pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTYyRTIyQTlGNzVERkQyOApSV1Fv"
              "L1YzM3FTSXU1c1Q0NGVnVDFlbVZkSE9jZlY2WkNUaUdTdlB5QjhmdUl2ODN6aFVHUkREeAo=",
    .install_mode = "passive",
};

// A filled disc in the brand green on a transparent ground, with a soft edge.
std::vector<std::uint8_t> draw_icon() {
  std::vector<std::uint8_t> px(kIconSize * kIconSize * 4, 0);
  const double c = (kIconSize - 1) / 2.0;
  const double r = kIconSize / 2.0 - 1.5;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double dx = x - c, dy = y - c;
      double d2 = dx * dx + dy * dy;
      double alpha = 0;
      if (d2 <= (r - 1) * (r - 1)) {
        alpha = 1;
      } else if (d2 <= r * r) {
        alpha = 0.5;
      }
      auto* p = &px[(y * kIconSize + x) * 4];
      p[0] = 0x22;
      p[1] = 0xc5;
      p[2] = 0x5e;
      p[3] = static_cast<std::uint8_t>(alpha * 255);
    }
  }
  return px;
}

}  // namespace

std::span<const WindowConfig> windows() { return kWindows; }

const WindowConfig* window(std::string_view label) {
  for (const auto& w : kWindows)
    if (w.label == label) return &w;
  return nullptr;
}

std::span<const std::uint8_t> default_window_icon() {
  static const std::vector<std::uint8_t> icon = draw_icon();
  return icon;
}

const UpdaterConfig& updater() { return kUpdater; }

}  // namespace tolm::web::config

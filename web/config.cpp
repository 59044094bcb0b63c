#include "web/config.h"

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
    .pubkey =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTYyRTIyQTlGNzVERkQyOApSV1Fv"
        "L1YzM3FTSXU1c1Q0NGVnVDFlbVZkSE9jZlY2WkNUaUdTdlB5QjhmdUl2ODN6aFVHUkREeAo=",
    .install_mode = "passive",
};

}  // namespace

std::span<const WindowConfig> windows() {
  return kWindows;
}

const WindowConfig* window(std::string_view label) {
  for (const auto& w : kWindows)
    if (w.label == label) return &w;
  return nullptr;
}

const UpdaterConfig& updater() {
  return kUpdater;
}

}  // namespace tolm::web::config

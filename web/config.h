#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The compiled application configuration: identity, the windows created at start, the content
// security policy, icons and the updater's settings. Constant data; nothing here is read at run
// time from a file.
namespace tolm::web::config {

inline constexpr std::string_view kProductName = "Tolm";
inline constexpr std::string_view kVersion = "0.4.1";
inline constexpr std::string_view kIdentifier = "software.tolm.app";
inline constexpr std::string_view kAuthors = "Tolm";
inline constexpr std::string_view kPackageName = "tolm";
inline constexpr std::string_view kDescription =
    "Live transcript and suggested answers during job interviews";

// Build settings: read by the build only.
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";

// The page's origin; every window loads from it.
inline constexpr std::string_view kScheme = "tolm";
inline constexpr std::string_view kOrigin = "tolm://localhost";

// The bridge here is a script message handler, not a URL: `ipc:` and `http://ipc.localhost` are
// left out of `connect-src`, since the latter would let the page reach a server on 127.0.0.1:80.
inline constexpr std::string_view kCsp =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'";

// One window created at start. Sizes are logical pixels.
struct WindowConfig {
  std::string_view label;
  std::string_view url;  // a path inside the embedded page; "#view" selects the view
  std::string_view title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> x{};  // unset, with `y`: centred when `center`, else placed by the system
  std::optional<int> y{};
  bool center = false;
  bool resizable = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool content_protected = false;
  bool create = true;
};

// `main` then `overlay`.
std::span<const WindowConfig> windows();
// The record with this label, or nullptr (`region` is created at run time, not from here).
const WindowConfig* window(std::string_view label);

// Rendered from web/icons/tolm.svg by the build, with the other sizes of the desktop's icon
// theme; no Linux desktop reads the .icns and .ico forms, so none are made.
inline constexpr std::array<std::string_view, 3> kPackageIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};

inline constexpr int kIconSize = 32;
// The default window icon: 32 × 32 RGBA, row-major, 4,096 bytes: icons/32x32.png's pixels.
std::span<const std::uint8_t> default_window_icon();

struct UpdaterConfig {
  std::array<std::string_view, 1> endpoints;
  std::string_view pubkey;  // Minisign public key file, base64 (152 characters)
  std::string_view install_mode;
};
const UpdaterConfig& updater();

}  // namespace tolm::web::config

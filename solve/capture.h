#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

// Copies a rectangle of the screen into 32-bit pixels for the OCR engine and the PNG encoder.
// Coordinates are physical pixels. No state: several captures may run at once.
namespace tolm::solve {

// A rectangle as the page asks for it: its origin is the top-left corner of the primary monitor
// (of the region picker's client area, which covers it).
struct Region {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// An object with the keys x, y, w, h (each required; other keys ignored) or an array of exactly
// four; every value a whole number within i32. Duplicate keys are refused by the strict parser
// that reads the call's arguments.
json::Read<Region> read_region(const json::Json& value);

// A rectangle of the root window.
struct ScreenRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Where a region's coordinates start on the root window, and the screen a capture is kept in
// (the primary monitor). Without a region the whole screen is captured.
struct ScreenFrame {
  std::int64_t origin_x = 0;
  std::int64_t origin_y = 0;
  ScreenRect screen;
};

inline constexpr std::int64_t kMinCaptureSide = 8;
inline constexpr std::string_view kTooSmall = "ocr: selected region is too small";
inline constexpr std::string_view kNeedsX11 = "ocr: screen capture needs an X11 session";

// The rectangle to copy: the origin clamped into the screen, the size cut at the screen's far
// edge. A negative x or y is clamped without shrinking the size; a side below 8 is refused.
Result<ScreenRect> clamp_region(const std::optional<Region>& region, const ScreenFrame& frame);

struct ScreenCapture {
  std::vector<std::uint8_t> pixels;  // width * height * 4: blue, green, red, unused; rows top-down
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The screen, clamped as above: in a Wayland session through the desktop's screenshot portal,
// else as the X server shows it (a copy of the root window). Blocks; call it from a blocking job.
Result<ScreenCapture> capture_screen_region(const std::optional<Region>& region,
                                            const ScreenFrame& frame);

// A copy of the root window of the X server in DISPLAY.
Result<ScreenCapture> capture_x11(const ScreenRect& rect);
// The X server's root window (the whole desktop under XWayland); nothing without one.
std::optional<ScreenRect> x11_root();

inline constexpr std::string_view kPortalCancelled = "ocr: the screenshot was cancelled";
inline constexpr std::string_view kPortalRefused = "ocr: the desktop refused the screenshot";
inline constexpr std::string_view kNoPortal =
    "ocr: the desktop offers no screenshot portal (org.freedesktop.portal.Screenshot)";

// The whole desktop through org.freedesktop.portal.Screenshot: asked without a dialog first; when
// the desktop refuses that, its own dialog asks the user.
Result<ScreenCapture> capture_portal_screenshot();

// The part of a screenshot of the whole desktop (`image_width` x `image_height` pixels, showing
// the X screen `desktop`) that shows `rect` of the X screen: the screenshot may hold more pixels
// than the X screen (a scaled output). Cut at the picture's edges.
ScreenRect desktop_to_image(const ScreenRect& rect, const ScreenRect& desktop,
                            std::uint32_t image_width, std::uint32_t image_height);

// `rect` of `capture`, which must lie inside it.
ScreenCapture crop(const ScreenCapture& capture, const ScreenRect& rect);
// The same of pixels laid out as a capture's, `width` to a row.
ScreenCapture crop(std::span<const std::uint8_t> pixels, std::uint32_t width,
                   const ScreenRect& rect);

// The pixels as packed 8-bit red, green, blue.
std::vector<std::uint8_t> to_rgb(const ScreenCapture& capture);

}  // namespace tolm::solve

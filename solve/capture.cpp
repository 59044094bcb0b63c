/*
 * Turns a requested region into a screen rectangle and captures it, either straight from X11 or,
 * in a Wayland session, from a portal screenshot of the whole desktop that is scaled into image
 * pixels. In both paths the rectangles listed for blanking are painted over with the picture's own
 * light or dark ground before the result is returned. Pixels are 4 bytes each in B, G, R, A order,
 * which matches what `decode_png` asks libpng for and what `to_rgb` swaps back. The file also
 * parses a Region from JSON and converts captures to packed RGB.
 */
#include "solve/capture.h"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/desktop.h"

namespace tolm::solve {

namespace {

// A missing key gives a missing-field error; a present key defers to `read_i32` for its own error.
json::Read<std::int32_t> read_field(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(json::missing_field(key));
  return json::read_i32(*it);
}

}  // namespace

// Accepts `[x, y, w, h]` or an object with those four keys, where other keys are ignored; TRY
// returns the first element's error.
json::Read<Region> read_region(const json::Json& value) {
  std::int32_t v[4];
  if (value.is_array()) {
    if (value.size() != 4) return fail(json::invalid_length(value.size(), "4 elements"));
    for (std::size_t i = 0; i < 4; ++i) {
      v[i] = TRY(json::read_i32(value[i]));
    }
  } else if (value.is_object()) {
    constexpr std::string_view kKeys[] = {"x", "y", "w", "h"};
    for (std::size_t i = 0; i < 4; ++i) {
      v[i] = TRY(read_field(value, kKeys[i]));
    }
  } else {
    return fail(json::invalid_type(value, "struct Region"));
  }
  return Region{v[0], v[1], v[2], v[3]};
}

// The region is relative to `frame.origin_*`, and none means the whole screen. With origin (100,
// 50) and region {10, 20, 300, 200} on a 1920 x 1080 screen at 0, `want` is {110, 70, 300, 200}
// and `cw` is min(1810, 300) = 300.
Result<ScreenRect> clamp_region(const std::optional<Region>& region, const ScreenFrame& frame) {
  const ScreenRect& s = frame.screen;
  const std::int64_t right = s.x + s.width;
  const std::int64_t bottom = s.y + s.height;
  ScreenRect want = s;
  if (region) want = {frame.origin_x + region->x, frame.origin_y + region->y, region->w, region->h};
  // Signed throughout: a zero or negative size, or an origin past the far edge, ends up small.
  const std::int64_t x0 = std::clamp(want.x, s.x, std::max(s.x, right));
  const std::int64_t y0 = std::clamp(want.y, s.y, std::max(s.y, bottom));
  const std::int64_t cw = std::min(right - x0, want.width);
  const std::int64_t ch = std::min(bottom - y0, want.height);
  if (cw < kMinCaptureSide || ch < kMinCaptureSide) return fail(std::string(kTooSmall));
  return ScreenRect{x0, y0, cw, ch};
}

Result<ScreenCapture> capture_screen_region(const std::optional<Region>& region,
                                            const ScreenFrame& frame, const AskingHandler& asking) {
  auto rect = TRY(clamp_region(region, frame));
  if (!desktop::wayland_session()) {
    auto shot = TRY(capture_x11(rect));
    blank_out(shot, rect, frame.blank);
    return shot;
  }
  // XWayland's root window shows only X11 windows: the compositor's own picture holds them all.
  auto shot = TRY(capture_portal_screenshot(asking));
  // Without an X11 root the desktop is taken to be the image itself, which makes the scale 1:1.
  const ScreenRect desktop =
      x11_root().value_or(ScreenRect{0, 0, std::int64_t(shot.width), std::int64_t(shot.height)});
  const ScreenRect in_image = desktop_to_image(rect, desktop, shot.width, shot.height);
  // Checked again, because scaling and clamping can shrink the rectangle below the minimum.
  if (in_image.width < kMinCaptureSide || in_image.height < kMinCaptureSide)
    return fail(std::string(kTooSmall));
  std::vector<ScreenRect> blank;
  std::vector<ScreenRect> shown = frame.blank;
  // `blank_later` is called only here, after the screenshot has been taken, and its rectangles are
  // added to `frame.blank`.
  if (frame.blank_later) std::ranges::copy(frame.blank_later(), std::back_inserter(shown));
  for (const ScreenRect& b : shown)
    blank.push_back(desktop_to_image(b, desktop, shot.width, shot.height));
  // Blanking runs on the whole image in image coordinates, before the crop.
  blank_out(shot, ScreenRect{0, 0, shot.width, shot.height}, blank);
  return crop(shot, in_image);
}

void blank_out(ScreenCapture& capture, const ScreenRect& shown,
               const std::vector<ScreenRect>& blank) {
  if (blank.empty() || capture.pixels.empty()) return;
  // The picture's own ground, white or black: a block of it holds no text for the OCR engine
  // and leaves its reading of the page around it as it was (a grey one could read as ink).
  std::uint64_t sum = 0;
  // Brightness per pixel uses weights of 0.114 for B, 0.587 for G and 0.299 for R on the BGRA
  // bytes; `i + 2` keeps a short final pixel out.
  for (std::size_t i = 0; i + 2 < capture.pixels.size(); i += 4)
    sum += (std::uint64_t(capture.pixels[i]) * 114 + std::uint64_t(capture.pixels[i + 1]) * 587 +
            std::uint64_t(capture.pixels[i + 2]) * 299) /
           1000;
  // An average of 128 or more picks white, otherwise black.
  const std::uint8_t ground = sum / (capture.pixels.size() / 4) >= 128 ? 0xff : 0x00;
  for (const ScreenRect& b : blank) {
    // Each rectangle is clipped to `shown` and to the capture's size, then moved into its
    // coordinates. With shown {100, 100, 200, 200} and b {50, 150, 100, 20}, this gives columns
    // 0..49 and rows 50..69.
    const std::int64_t x0 = std::max(b.x, shown.x) - shown.x;
    const std::int64_t y0 = std::max(b.y, shown.y) - shown.y;
    const std::int64_t x1 =
        std::min({b.x + b.width, shown.x + shown.width, shown.x + std::int64_t(capture.width)}) -
        shown.x;
    const std::int64_t y1 =
        std::min({b.y + b.height, shown.y + shown.height, shown.y + std::int64_t(capture.height)}) -
        shown.y;
    if (x0 >= x1 || y0 >= y1) continue;
    // Whole pixels are set, alpha included, to the ground byte.
    for (std::int64_t y = y0; y < y1; ++y)
      std::memset(capture.pixels.data() + (std::size_t(y) * capture.width + std::size_t(x0)) * 4,
                  ground, std::size_t(x1 - x0) * 4);
  }
}

// Maps desktop coordinates proportionally onto the image. With a desktop of 1000 and an image of
// 1500, x = 1 and w = 1 give x0 = 1 and x1 = ceil(3) = 3, so the width is 2.
ScreenRect desktop_to_image(const ScreenRect& rect, const ScreenRect& desktop,
                            std::uint32_t image_width, std::uint32_t image_height) {
  // Outer edges: rounded outwards, so that a scaled picture loses no row of the region.
  const auto scale = [](std::int64_t v, std::int64_t from, std::int64_t to, bool up) {
    // A desktop side of zero or less leaves the coordinate unscaled.
    if (from <= 0) return v;
    const std::int64_t n = v * to;
    return up ? (n + from - 1) / from : n / from;
  };
  const std::int64_t iw = image_width, ih = image_height;
  const std::int64_t x0 = std::clamp(scale(rect.x - desktop.x, desktop.width, iw, false), 0L, iw);
  const std::int64_t y0 = std::clamp(scale(rect.y - desktop.y, desktop.height, ih, false), 0L, ih);
  // The lower bound `x0` keeps the width from going negative.
  const std::int64_t x1 =
      std::clamp(scale(rect.x + rect.width - desktop.x, desktop.width, iw, true), x0, iw);
  const std::int64_t y1 =
      std::clamp(scale(rect.y + rect.height - desktop.y, desktop.height, ih, true), y0, ih);
  return ScreenRect{x0, y0, x1 - x0, y1 - y0};
}

ScreenCapture crop(const ScreenCapture& capture, const ScreenRect& rect) {
  return crop(capture.pixels, capture.width, rect);
}

// `rect` must lie inside a picture `width` pixels wide, because rows are copied with memcpy and no
// bounds checks.
ScreenCapture crop(std::span<const std::uint8_t> pixels, std::uint32_t width,
                   const ScreenRect& rect) {
  ScreenCapture out;
  out.width = static_cast<std::uint32_t>(rect.width);
  out.height = static_cast<std::uint32_t>(rect.height);
  out.pixels.resize(std::size_t(out.width) * out.height * 4);
  const std::size_t row = std::size_t(out.width) * 4;
  for (std::size_t y = 0; y < out.height; ++y)
    std::memcpy(out.pixels.data() + y * row,
                pixels.data() + ((std::size_t(rect.y) + y) * width + std::size_t(rect.x)) * 4, row);
  return out;
}

Result<ScreenCapture> decode_png(const std::vector<std::uint8_t>& png, std::string_view what) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return fail(fmt::format("ocr: {} is not a PNG: {}", what, image.message));
  // The size is checked from the header before any pixel buffer is allocated.
  if (image.width < kMinCaptureSide || image.height < kMinCaptureSide ||
      image.width > kMaxImageSide || image.height > kMaxImageSide) {
    // Called on this early return because the read begun above holds libpng state.
    png_image_free(&image);
    return fail(fmt::format("ocr: {} is {} x {} pixels, outside what is read", what, image.width,
                            image.height));
  }
  image.format = PNG_FORMAT_BGRA;
  ScreenCapture out;
  out.width = image.width;
  out.height = image.height;
  // With the format set to BGRA, this is width x height x 4 bytes; a row stride of 0 below means
  // rows are packed.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    // The message is copied before `png_image_free` releases the image.
    std::string message = image.message;
    png_image_free(&image);
    return fail(fmt::format("ocr: {} is not a PNG: {}", what, message));
  }
  return out;
}

// Drops alpha and swaps B and R, giving 3 bytes per pixel in R, G, B order.
std::vector<std::uint8_t> to_rgb(const ScreenCapture& capture) {
  const std::size_t n = std::size_t(capture.width) * capture.height;
  std::vector<std::uint8_t> rgb(n * 3);
  const std::uint8_t* in = capture.pixels.data();
  std::uint8_t* out = rgb.data();
  for (std::size_t i = 0; i < n; ++i, in += 4, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
  return rgb;
}

}  // namespace tolm::solve

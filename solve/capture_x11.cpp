/*
 * Copies a rectangle of the X server's root window through XCB into a capture's
 * four-bytes-per-pixel layout. Each call opens its own connection with open_screen, on the screen
 * DISPLAY names, and drops it on return. x11_root reports that screen's size. capture_x11 checks
 * the rectangle against the screen, asks for a Z-pixmap image, checks its depth and length, then
 * copies it row by row, dropping scanline padding and reversing byte order where the server sends
 * the most significant byte first.
 */
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "solve/capture.h"

namespace tolm::solve {

namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The pixmap format the server lists for `depth`, or null if it lists none; its bits per pixel and
// scanline pad give the layout of the image data.
const xcb_format_t* format_for_depth(const xcb_setup_t* setup, std::uint8_t depth) {
  const xcb_format_t* f = xcb_setup_pixmap_formats(setup);
  const int n = xcb_setup_pixmap_formats_length(setup);
  for (int i = 0; i < n; ++i)
    if (f[i].depth == depth) return &f[i];
  return nullptr;
}

struct Screen {
  Connection conn;
  const xcb_setup_t* setup = nullptr;
  const xcb_screen_t* screen = nullptr;
};

// Outside X11 (no DISPLAY, or a Wayland session without an X server) there is none.
std::optional<Screen> open_screen() {
  int screen_number = 0;
  // xcb_connect hands back a connection object even when it fails, so the error flag is tested
  // rather than null; setup and screen point into memory the connection owns, so `conn` must
  // outlive them.
  Screen s{Connection(xcb_connect(nullptr, &screen_number))};
  if (xcb_connection_has_error(s.conn.get())) return std::nullopt;
  s.setup = xcb_get_setup(s.conn.get());
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(s.setup);
  // Steps to the screen DISPLAY names; a number past the last screen gives nullopt.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::nullopt;
  s.screen = it.data;
  return s;
}

}  // namespace

std::optional<ScreenRect> x11_root() {
  auto s = open_screen();
  if (!s) return std::nullopt;
  return ScreenRect{0, 0, s->screen->width_in_pixels, s->screen->height_in_pixels};
}

Result<ScreenCapture> capture_x11(const ScreenRect& rect) {
  auto opened = open_screen();
  if (!opened) return fail(std::string(kNeedsX11));
  Connection& conn = opened->conn;
  const xcb_setup_t* setup = opened->setup;
  const xcb_screen_t* screen = opened->screen;

  // A request outside the root window is an X error: keep to what the server has.
  if (rect.x + rect.width > screen->width_in_pixels ||
      rect.y + rect.height > screen->height_in_pixels || rect.x < 0 || rect.y < 0)
    return fail("ocr: the region lies outside the X screen");

  const auto w = static_cast<std::uint16_t>(rect.width);
  const auto h = static_cast<std::uint16_t>(rect.height);
  // XCB hands an X error back as a value; Xlib would end the process on it.
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(conn.get(),
                          xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                        static_cast<std::int16_t>(rect.x),
                                        static_cast<std::int16_t>(rect.y), w, h, ~0u),
                          &error));
  // A set error means the server refused the request; a null reply with no error means the
  // connection itself failed.
  if (error) {
    const int code = error->error_code;
    std::free(error);
    return fail("ocr: the X server refused the screen copy (error " + std::to_string(code) + ")");
  }
  if (!image) return fail("ocr: the X server connection broke");

  const xcb_format_t* format = format_for_depth(setup, image->depth);
  // Only 32-bit pixels of depth 24 or more are taken, matching the capture's four bytes per pixel.
  if (!format || format->bits_per_pixel != 32 || image->depth < 24)
    return fail("ocr: unsupported screen format (depth " + std::to_string(image->depth) + ")");
  const std::size_t pad = format->scanline_pad / 8;
  // The row stride rounds up to the scanline pad: with an 8-byte pad, w = 3 gives 12 bytes,
  // rounded up to 16; w = 10 gives 40, already a multiple.
  const std::size_t row = (std::size_t(w) * 4 + pad - 1) / pad * pad;
  const std::uint8_t* data = xcb_get_image_data(image.get());
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
  if (length < row * h) return fail("ocr: the screen copy came back short");

  ScreenCapture out;
  out.width = w;
  out.height = h;
  out.pixels.resize(std::size_t(w) * h * 4);
  // LSB-first pixels are copied as they come; MSB-first ones have their four bytes reversed to
  // give the same order.
  const bool msb = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = data + y * row;
    std::uint8_t* dst = out.pixels.data() + y * std::size_t(w) * 4;
    if (!msb) {
      std::memcpy(dst, src, std::size_t(w) * 4);
      continue;
    }
    for (std::size_t x = 0; x < w; ++x)
      for (int b = 0; b < 4; ++b) dst[x * 4 + b] = src[x * 4 + 3 - b];
  }
  return out;
}

}  // namespace tolm::solve

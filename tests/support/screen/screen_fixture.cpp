/*
 * Builds test pictures in the capture's layout of four bytes per pixel (blue, green, red, alpha),
 * draws text into them with Pango through a Cairo surface laid over the same buffer, and shows one
 * on the X server as an override-redirect window whose background is a pixmap. X calls that must
 * have taken effect before returning end with sync, a round trip. decode_png and decode_base64
 * turn PNG or base64 data back into bytes for comparison.
 */
#include "tests/support/screen/screen_fixture.h"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <png.h>
#include <sodium.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tolm::test {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Waits until the server has handled everything sent so far.
void sync(xcb_connection_t* c) {
  // The reply to GetInputFocus can only come after every earlier request is handled; its content
  // is discarded.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace

solve::ScreenCapture solid(int width, int height, std::uint32_t rgb) {
  solve::ScreenCapture p;
  p.width = std::uint32_t(width);
  p.height = std::uint32_t(height);
  // Four bytes per pixel: a 2 by 1 picture holds 8 bytes.
  p.pixels.resize(std::size_t(width) * height * 4);
  fill_rect(p, 0, 0, width, height, rgb);
  return p;
}

void fill_rect(solve::ScreenCapture& p, int x, int y, int w, int h, std::uint32_t rgb) {
  // Nothing is clipped: the rectangle must lie inside the picture.
  for (int row = y; row < y + h; ++row)
    for (int col = x; col < x + w; ++col) {
      std::uint8_t* px = p.pixels.data() + (std::size_t(row) * p.width + col) * 4;
      // Low byte first: 0x336699 is stored as 0x99, 0x66, 0x33, then alpha 0xff.
      px[0] = rgb & 0xff;
      px[1] = (rgb >> 8) & 0xff;
      px[2] = (rgb >> 16) & 0xff;
      px[3] = 0xff;
    }
}

std::uint32_t pixel_at(const solve::ScreenCapture& p, int x, int y) {
  const std::uint8_t* px = p.pixels.data() + (std::size_t(y) * p.width + x) * 4;
  // Reverses fill_rect's byte order; alpha is ignored.
  return std::uint32_t(px[2]) << 16 | std::uint32_t(px[1]) << 8 | px[0];
}

solve::ScreenCapture render_text(std::string_view text, int pixel_size, int width, int height) {
  solve::ScreenCapture p = solid(width, height, 0xffffff);
  // Cairo's ARGB32 on a little-endian machine is blue, green, red, alpha in memory: the
  // capture's own layout.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      p.pixels.data(), CAIRO_FORMAT_ARGB32, width, height, width * 4);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Bold");
  pango_font_description_set_absolute_size(font, pixel_size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.data(), int(text.size()));
  // The text starts pixel_size across and half of it down: for 20 the layout's top left is at (20,
  // 10).
  cairo_move_to(cr, pixel_size, pixel_size / 2.0);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  // Flushed so Cairo's drawing is in the buffer; the surface never owned the pixels, so p stays
  // valid after it is destroyed.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return p;
}

ShownPicture::ShownPicture(const solve::ScreenCapture& picture, int x, int y) {
  conn_ = xcb_connect(nullptr, nullptr);
  require(!xcb_connection_has_error(conn_), "no X server (run under scripts/with-desktop)");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  const auto w = std::uint16_t(picture.width);
  const auto h = std::uint16_t(picture.height);

  pixmap_ = xcb_generate_id(conn_);
  xcb_create_pixmap(conn_, screen->root_depth, pixmap_, screen->root, w, h);
  xcb_gcontext_t gc = xcb_generate_id(conn_);
  xcb_create_gc(conn_, gc, pixmap_, 0, nullptr);
  // In bands of rows, each well below the server's request size limit.
  const std::size_t row = std::size_t(w) * 4;
  // Rows per request from the row width: 1920 pixels give 7680-byte rows and 7 rows, 53760 bytes a
  // request; at least one row however wide.
  const int band = std::max<int>(1, int(60000 / row));
  for (int top = 0; top < h; top += band) {
    const int rows = std::min<int>(band, h - top);
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc, w, std::uint16_t(rows), 0,
                  std::int16_t(top), 0, screen->root_depth, std::uint32_t(row * rows),
                  picture.pixels.data() + row * top);
  }
  xcb_free_gc(conn_, gc);

  window_ = xcb_generate_id(conn_);
  // Values follow the order of their mask bits, as X requires: background pixmap,
  // override-redirect on, and structure events so the map notice is delivered.
  const std::uint32_t values[] = {pixmap_, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(x),
                    std::int16_t(y), w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn_, window_);
  xcb_flush(conn_);
  // Override-redirect: the server maps it at once; the map notice says it is on screen.
  while (xcb_generic_event_t* e = xcb_wait_for_event(conn_)) {
    // The top bit of response_type marks an event sent by another client and is masked off.
    const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
    std::free(e);
    if (mapped) break;
  }
  sync(conn_);
}

void ShownPicture::hide() {
  xcb_unmap_window(conn_, window_);
  sync(conn_);
}

ShownPicture::~ShownPicture() {
  if (!conn_) return;
  xcb_destroy_window(conn_, window_);
  xcb_free_pixmap(conn_, pixmap_);
  // Waits for the server to destroy both before the connection closes.
  sync(conn_);
  xcb_disconnect(conn_);
}

bool decode_png(const std::vector<std::uint8_t>& png, int& width, int& height,
                std::vector<std::uint8_t>& rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  // Set after the header is read, so libpng converts any colour type to 8-bit RGB; PNG_IMAGE_SIZE
  // sizes the buffer for that format: 3 by 2 pixels need 18 bytes.
  image.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed back to back; width and height are set only on success.
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return false;
  width = int(image.width);
  height = int(image.height);
  return true;
}

bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  // Room for 3 bytes per 4 characters plus slack: 8 characters give 9 bytes, and n tells how many
  // were written.
  out.resize(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  // An end short of the text's end means decoding stopped at a character it could not take, which
  // is refused as well.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return false;
  out.resize(n);
  return true;
}

}  // namespace tolm::test

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "solve/capture.h"

struct xcb_connection_t;

// Pictures for the screen-capture tests: text rendered with Pango, flat colour blocks, and an X
// window that shows such a picture at a known place of the real X server.
namespace tolm::test {

// Black text (one line per "\n") on white, `pixel_size` tall, with a margin around it.
solve::ScreenCapture render_text(std::string_view text, int pixel_size, int width, int height);

// Flat `rgb` (0xRRGGBB) over the whole picture; `fill_rect` paints a block of it.
solve::ScreenCapture solid(int width, int height, std::uint32_t rgb);
void fill_rect(solve::ScreenCapture& picture, int x, int y, int w, int h, std::uint32_t rgb);

// The red, green and blue of one pixel as 0xRRGGBB.
std::uint32_t pixel_at(const solve::ScreenCapture& picture, int x, int y);

// A window without a frame (the window manager leaves it alone) showing `picture` at (x, y) on
// the root window. The X server paints it itself from a pixmap, so it never shows half drawn.
// Shown on construction, once the server has it on screen; gone with the object.
class ShownPicture {
 public:
  ShownPicture(const solve::ScreenCapture& picture, int x, int y);
  ~ShownPicture();
  ShownPicture(const ShownPicture&) = delete;
  ShownPicture& operator=(const ShownPicture&) = delete;

  void hide();  // unmapped, and the server has done it

 private:
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t window_ = 0;
  std::uint32_t pixmap_ = 0;
};

// Decodes a PNG (any colour type libpng reads) to 8-bit RGB; false when it is not a PNG.
bool decode_png(const std::vector<std::uint8_t>& png, int& width, int& height,
                std::vector<std::uint8_t>& rgb);
// Standard base64 back to bytes; false on any character outside the alphabet or bad padding.
bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace tolm::test

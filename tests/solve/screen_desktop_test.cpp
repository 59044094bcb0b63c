// Screen capture, OCR and PNG on a real X server (each run inside its own scripts/with-desktop
// session: a 1280 x 1024 screen).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "solve/capture.h"
#include "solve/screen_text.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/screen/screen_fixture.h"

namespace tolm::solve {
namespace {

const ScreenFrame kScreen{0, 0, {0, 0, 1280, 1024}};

// Four flat quarters and a marked corner pixel: a shifted or mirrored copy cannot pass.
ScreenCapture quarters(int w, int h) {
  ScreenCapture p = test::solid(w, h, 0xd02010);
  test::fill_rect(p, w / 2, 0, w - w / 2, h / 2, 0x20c040);
  test::fill_rect(p, 0, h / 2, w / 2, h - h / 2, 0x3050e0);
  test::fill_rect(p, w / 2, h / 2, w - w / 2, h - h / 2, 0xf0f0a0);
  test::fill_rect(p, 0, 0, 1, 1, 0x010203);
  return p;
}

// `got` holds `want` with its top-left corner at (dx, dy).
void expect_holds(const ScreenCapture& got, const ScreenCapture& want, int dx, int dy) {
  int wrong = 0;
  for (int y = 0; y < int(want.height); ++y)
    for (int x = 0; x < int(want.width); ++x)
      if (test::pixel_at(got, x + dx, y + dy) != test::pixel_at(want, x, y) && wrong++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex
                      << test::pixel_at(got, x + dx, y + dy)
                      << " != " << test::pixel_at(want, x, y);
  EXPECT_EQ(wrong, 0);
}

TEST(CaptureOnX11, CopiesTheExactPixelsOfTheRegion) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  const ScreenCapture picture = quarters(200, 120);
  test::ShownPicture shown(picture, 300, 200);

  auto exact = capture_screen_region(Region{300, 200, 200, 120}, kScreen);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->width, 200u);
  EXPECT_EQ(exact->height, 120u);
  ASSERT_EQ(exact->pixels.size(), 200u * 120 * 4);
  expect_holds(*exact, picture, 0, 0);

  // A region around it holds it shifted; a picker origin moved down 30 px moves the region too.
  auto around = capture_screen_region(Region{290, 180, 220, 150}, kScreen);
  ASSERT_TRUE(around.has_value()) << around.error();
  expect_holds(*around, picture, 10, 20);
  auto moved =
      capture_screen_region(Region{300, 170, 200, 120}, ScreenFrame{0, 30, kScreen.screen});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  expect_holds(*moved, picture, 0, 0);

  // The primary monitor away from the root's origin: the region counts from its corner.
  auto monitor =
      capture_screen_region(Region{20, 0, 200, 120}, ScreenFrame{280, 200, {280, 200, 1000, 824}});
  ASSERT_TRUE(monitor.has_value()) << monitor.error();
  expect_holds(*monitor, picture, 0, 0);
}

TEST(CaptureOnX11, ClampsAtTheScreenEdgesAndTakesTheWholeScreenWithoutARegion) {
  const ScreenCapture picture = quarters(120, 60);
  test::ShownPicture left(picture, 0, 500);
  test::ShownPicture right(picture, 1280 - 120, 964);

  // A negative x keeps the width: 300 wide from the left edge.
  auto negative = capture_screen_region(Region{-100, 500, 300, 60}, kScreen);
  ASSERT_TRUE(negative.has_value()) << negative.error();
  EXPECT_EQ(negative->width, 300u);
  EXPECT_EQ(negative->height, 60u);
  expect_holds(*negative, picture, 0, 0);

  // Past the bottom-right corner: cut to what is on screen.
  auto corner = capture_screen_region(Region{1280 - 120, 964, 500, 500}, kScreen);
  ASSERT_TRUE(corner.has_value()) << corner.error();
  EXPECT_EQ(corner->width, 120u);
  EXPECT_EQ(corner->height, 60u);
  expect_holds(*corner, picture, 0, 0);

  auto whole = capture_screen_region(std::nullopt, kScreen);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->width, 1280u);
  EXPECT_EQ(whole->height, 1024u);
  expect_holds(*whole, picture, 0, 500);
  expect_holds(*whole, picture, 1280 - 120, 964);

  EXPECT_EQ(capture_screen_region(Region{1275, 0, 100, 100}, kScreen).error().display(), kTooSmall);
}

// The commands as the page calls them, over the real X server.
TEST(ScreenCommandsOnX11, TextImageAndErrorsAsThePageSeesThem) {
  test::ShownPicture text(test::render_text("HELLO 42", 56, 480, 120), 400, 300);
  test::Harness h;

  auto read = h.call("solve_screen", R"({"region":{"x":405,"y":305,"w":470,"h":110}})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_NE(read->find("HELLO 42\\n"), std::string::npos) << *read;
  auto as_array = h.call("solve_screen", R"({"region":[405,305,470,110]})");
  ASSERT_TRUE(as_array.has_value()) << as_array.error();
  EXPECT_EQ(*as_array, *read);

  auto png = h.call("solve_screen_png", R"({"region":null})");
  ASSERT_TRUE(png.has_value()) << png.error();
  const std::string b64 = json::Json::parse(*png).get<std::string>();
  EXPECT_TRUE(b64.starts_with("iVBORw0KGgo")) << b64.substr(0, 16);
  std::vector<std::uint8_t> bytes, rgb;
  ASSERT_TRUE(test::decode_base64(b64, bytes));
  int w = 0, hgt = 0;
  ASSERT_TRUE(test::decode_png(bytes, w, hgt, rgb));
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(hgt, 1024);

  // The text of a picture taken before reads as the screen did, and nothing else is taken.
  auto region_png = h.call("solve_screen_png", R"({"region":[405,305,470,110]})");
  ASSERT_TRUE(region_png.has_value()) << region_png.error();
  auto again = h.call("solve_screen", json::Json{{"image", json::Json::parse(*region_png)}}.dump());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(h.call("solve_screen", R"({"image":"not base64!"})").error(),
            "ocr: the image is not base64");
  EXPECT_TRUE(h.call("solve_screen", R"({"image":"AAAA"})")
                  .error()
                  .starts_with("ocr: the image is not a PNG"));

  for (const char* command : {"solve_screen", "solve_screen_png"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(h.call(command, R"({"region":[1275,0,100,100]})").error(),
              "ocr: selected region is too small");
    auto refused = h.call(command, R"({"region":[1,2,3]})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with(
        fmt::format("invalid args `region` for command `{}`: ", command)))
        << refused.error();
  }
}

TEST(ScreenCommandsOnX11, ARegionWithoutTextReadsAsEmpty) {
  test::ShownPicture blank(test::solid(300, 200, 0xf4f4f4), 100, 100);
  test::Harness h;
  EXPECT_EQ(h.call("solve_screen", R"({"region":{"x":110,"y":110,"w":280,"h":180}})"),
            std::string(R"("")"));
}

// What a capture reads is the user's screen: the overlay is off the screen while it runs and
// comes back after, and the program's other windows are painted over.
TEST(ScreenCommandsOnX11, TheProgramsOwnWindowsAreNotRead) {
  test::ShownPicture problem(test::render_text("HELLO 42", 56, 480, 120), 400, 300);
  // Stands for the main window, where the shell says it is.
  test::ShownPicture main(test::render_text("TOLM MAIN", 56, 480, 120), 400, 450);
  test::Harness h;
  h.shell().add("main", {.visible = true, .position = {400, 450}, .size = {480, 120}});
  h.shell().add("overlay", {.visible = true, .focusable = false});
  h.shell().clear_log();

  auto read = h.call("solve_screen", R"({"region":{"x":400,"y":300,"w":480,"h":270}})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_NE(read->find("HELLO 42"), std::string::npos) << *read;
  EXPECT_EQ(read->find("TOLM"), std::string::npos) << *read;
  EXPECT_EQ(h.shell().log(),
            (std::vector<test::WindowOp>{{"overlay", "hide", ""}, {"overlay", "show", ""}}));
  EXPECT_EQ(h.shell().state("overlay")->visible, true);
}

}  // namespace
}  // namespace tolm::solve

// Screen regions, their clamp, and what the commands make of a capture, without an X server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "solve/capture.h"
#include "solve/screen_text.h"
#include "tests/support/screen/screen_fixture.h"
#include "tests/support/temp_dir.h"

namespace tolm::solve {
namespace {

// Accepted are an object with x, y, w and h in any order, where other keys are ignored, or an
// array of exactly four numbers. Refused are a fraction, a string value, any other count, a value
// one past INT32_MAX (2147483648), and JSON that is neither object nor array.
TEST(ReadRegion, ObjectOrArrayOfFourWholeNumbersWithinI32) {
  struct Case {
    const char* json;
    std::optional<Region> want;  // nothing: refused
  };
  const Case cases[] = {
      {R"({"x":10,"y":20,"w":300,"h":400})", Region{10, 20, 300, 400}},
      {R"([10,20,300,400])", Region{10, 20, 300, 400}},
      {R"({"h":4,"w":3,"y":2,"x":1,"label":"ignored"})", Region{1, 2, 3, 4}},
      {R"([-100,0,300,200])", Region{-100, 0, 300, 200}},
      {R"([-2147483648,0,2147483647,0])", Region{INT32_MIN, 0, INT32_MAX, 0}},
      {R"({"x":1,"y":2,"w":3})", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {R"([1,2,3,4,5])", std::nullopt},
      {R"([1,2,3,4.5])", std::nullopt},
      {R"({"x":1,"y":2,"w":3,"h":2147483648})", std::nullopt},
      {R"({"x":"1","y":2,"w":3,"h":4})", std::nullopt},
      {R"("0,0,10,10")", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Every case string is valid JSON, so only read_region itself can refuse it.
    auto got = read_region(json::Json::parse(c.json));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  // The error names the first field that is absent, in backticks; here x, y and w are present, so
  // it is `h`.
  EXPECT_EQ(read_region(json::Json::parse(R"({"x":1,"y":2,"w":3})")).error().display(),
            "missing field `h`");
}

TEST(ClampRegion, OriginIntoTheScreenSizeCutAtItsFarEdge) {
  // The first two numbers of a ScreenFrame are added to the region's origin, and the rectangle is
  // the screen the result is clamped into; right_monitor and pushed_down exercise each in turn.
  const ScreenFrame full_hd{0, 0, {0, 0, 1920, 1080}};
  // The primary monitor right of another one, and a picker the window manager pushed down 30 px.
  const ScreenFrame right_monitor{1280, 0, {1280, 0, 1920, 1080}};
  const ScreenFrame pushed_down{0, 30, {0, 0, 1920, 1080}};
  struct Case {
    const char* name;
    ScreenFrame frame;
    std::optional<Region> region;
    std::optional<ScreenRect> want;  // nothing: too small
  };
  // Worked cases: 1800 + 300 passes 1920, leaving 120 wide, and 1000 + 300 passes 1080, leaving
  // 80. A negative x is moved to 0 and keeps all 300 of its width. At 1915 only 5 columns remain,
  // under the 8 px minimum. With pushed_down, y 1000 becomes 1030 and is cut to 50 at 1080.
  const Case cases[] = {
      {"no region: the whole screen", full_hd, std::nullopt, ScreenRect{0, 0, 1920, 1080}},
      {"inside", full_hd, Region{10, 20, 300, 400}, ScreenRect{10, 20, 300, 400}},
      {"negative x keeps the width", full_hd, Region{-100, 0, 300, 200},
       ScreenRect{0, 0, 300, 200}},
      {"cut at the right edge", full_hd, Region{1800, 1000, 300, 300},
       ScreenRect{1800, 1000, 120, 80}},
      {"5 wide at the right edge", full_hd, Region{1915, 0, 100, 100}, std::nullopt},
      {"8 x 8 is the smallest", full_hd, Region{100, 100, 8, 8}, ScreenRect{100, 100, 8, 8}},
      {"7 high", full_hd, Region{100, 100, 50, 7}, std::nullopt},
      {"zero width", full_hd, Region{100, 100, 0, 50}, std::nullopt},
      {"negative height", full_hd, Region{100, 100, 50, -50}, std::nullopt},
      {"past the far corner", full_hd, Region{5000, 5000, 100, 100}, std::nullopt},
      {"extremes do not overflow", full_hd, Region{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
       ScreenRect{0, 0, 1920, 1080}},
      {"monitor away from the origin, no region", right_monitor, std::nullopt,
       ScreenRect{1280, 0, 1920, 1080}},
      {"monitor away from the origin", right_monitor, Region{10, 20, 300, 400},
       ScreenRect{1290, 20, 300, 400}},
      {"left of the monitor clamps into it", right_monitor, Region{-100, 0, 300, 200},
       ScreenRect{1280, 0, 300, 200}},
      {"picker origin moved", pushed_down, Region{10, 20, 300, 400}, ScreenRect{10, 50, 300, 400}},
      {"picker origin moved, cut at the bottom", pushed_down, Region{0, 1000, 100, 100},
       ScreenRect{0, 1030, 100, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing region stands for the whole screen rectangle of the frame.
    auto got = clamp_region(c.region, c.frame);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Every refusal is the same kTooSmall, including a zero or negative size and a region wholly
      // off the screen.
      EXPECT_EQ(got.error().display(), kTooSmall);
    }
  }
}

// With the Wayland variables cleared, both a DISPLAY with no server and no DISPLAY at all give
// kNeedsX11. A region that clamps to 5 px (1275 on a 1280-wide screen) still gives kTooSmall, so
// the size is checked before any display is needed.
TEST(CaptureScreenRegion, OutsideX11SaysSoAndTooSmallComesFirst) {
  test::ScopedEnv env;
  env.set("DISPLAY", ":65000");  // no server there
  env.unset("WAYLAND_DISPLAY");
  env.unset("XDG_SESSION_TYPE");
  const ScreenFrame frame{0, 0, {0, 0, 1280, 1024}};
  auto got = capture_screen_region(Region{0, 0, 100, 100}, frame);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), kNeedsX11);
  env.unset("DISPLAY");
  EXPECT_EQ(capture_screen_region(std::nullopt, frame).error().display(), kNeedsX11);
  EXPECT_EQ(capture_screen_region(Region{1275, 0, 100, 100}, frame).error().display(), kTooSmall);
}

// g_env points at the current case's variables while ocr_languages runs; fake_getenv answers
// nullptr for a name that is not there, as getenv does.
std::map<std::string, std::string>* g_env = nullptr;
const char* fake_getenv(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

// Positions are taken relative to the desktop's corner and scaled by picture size over desktop
// size on each axis, then cut at the picture's edges.
TEST(DesktopToImage, ScalesTheRegionToTheScreenshotAndCutsAtItsEdges) {
  const ScreenRect desktop{0, 0, 1280, 1024};
  struct Case {
    const char* name;
    ScreenRect rect;
    std::uint32_t iw, ih;
    ScreenRect want;
  };
  // Worked numbers at 1.5: x 101 × 1.5 = 151.5 is rounded down to 151, and the far edge (101 +
  // 301) × 1.5 = 603 gives a width of 452. Past the edge, 1200 + 300 is cut at 1280, giving 80,
  // and 1000 + 300 is cut at 1024, giving 24.
  const Case cases[] = {
      {"same size", {100, 50, 300, 200}, 1280, 1024, {100, 50, 300, 200}},
      {"whole desktop", desktop, 1280, 1024, {0, 0, 1280, 1024}},
      {"output scale 2", {100, 50, 300, 200}, 2560, 2048, {200, 100, 600, 400}},
      // 1.5: the far edges round outwards so no row of the region is lost.
      {"output scale 1.5", {101, 51, 301, 201}, 1920, 1536, {151, 76, 452, 302}},
      {"past the picture's edge", {1200, 1000, 300, 300}, 1280, 1024, {1200, 1000, 80, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop_to_image(c.rect, desktop, c.iw, c.ih), c.want);
  }
  // A desktop whose corner is not the root's origin.
  EXPECT_EQ(desktop_to_image({1380, 50, 300, 200}, {1280, 0, 1280, 1024}, 1280, 1024),
            (ScreenRect{100, 50, 300, 200}));
}

TEST(Crop, KeepsTheRectanglesPixelsRowByRow) {
  ScreenCapture picture = test::solid(40, 30, 0x101010);
  test::fill_rect(picture, 10, 5, 1, 1, 0xff0000);   // the crop's top-left pixel
  test::fill_rect(picture, 29, 24, 1, 1, 0x00ff00);  // its bottom-right pixel
  test::fill_rect(picture, 9, 5, 1, 1, 0x0000ff);    // just outside
  // The crop starts at (10, 5) and spans 20 × 20, so it ends at (29, 24), the green marker, while
  // (9, 5) lies one column to its left.
  const ScreenCapture got = crop(picture, {10, 5, 20, 20});
  EXPECT_EQ(got.width, 20u);
  EXPECT_EQ(got.height, 20u);
  // Four bytes per pixel, rows packed with no padding.
  ASSERT_EQ(got.pixels.size(), 20u * 20 * 4);
  EXPECT_EQ(test::pixel_at(got, 0, 0), test::pixel_at(picture, 10, 5));
  EXPECT_EQ(test::pixel_at(got, 19, 19), test::pixel_at(picture, 29, 24));
  EXPECT_EQ(test::pixel_at(got, 1, 0), test::pixel_at(picture, 11, 5));
}

// LC_ALL, then LC_MESSAGES, win over LANG, and a LANGUAGE list gives several codes in its order.
// en_GB and en both map to eng and appear once. An @modifier is dropped, and C, POSIX or no locale
// at all fall back to eng.
TEST(OcrLanguages, FromTheLocaleMostWantedFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"eng"}},
      {{{"LANG", "C.UTF-8"}}, {"eng"}},
      {{{"LANG", "POSIX"}}, {"eng"}},
      {{{"LANG", "de_DE.UTF-8"}}, {"deu"}},
      {{{"LANG", "en_GB.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}}, {"fra"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "pt_BR"}}, {"por"}},
      {{{"LANGUAGE", "hi:en_GB:en"}, {"LANG", "hi_IN.UTF-8"}}, {"hin", "eng"}},
      {{{"LANG", "zh_TW.UTF-8"}}, {"chi_tra"}},
      {{{"LANG", "zh_CN.UTF-8"}}, {"chi_sim"}},
      {{{"LANG", "de_DE@euro"}}, {"deu"}},
      // "ene" is no English; an unknown language gives nothing to try.
      {{{"LANG", "ene_XX.UTF-8"}}, {}},
      {{{"LANG", "xx_YY.UTF-8"}}, {}},
  };
  for (const auto& c : cases) {
    // The copy lives for the whole iteration, so the pointer in g_env stays valid through the
    // call.
    std::map<std::string, std::string> env = c.env;
    g_env = &env;
    std::string trace;
    for (const auto& [k, v] : env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(ocr_languages(fake_getenv), c.want);
  }
  // Reset so that no later use of fake_getenv reads the destroyed map.
  g_env = nullptr;
}

TEST(EncodePng, DecodesToTheSamePixelsAndBase64IsStandardPadded) {
  ScreenCapture picture = test::solid(37, 11, 0x102030);
  test::fill_rect(picture, 0, 0, 1, 1, 0xff0000);
  test::fill_rect(picture, 36, 10, 1, 1, 0x00ff7f);
  auto png = encode_png(picture);
  ASSERT_TRUE(png.has_value()) << png.error();
  const std::string text = base64(*png);
  EXPECT_TRUE(text.starts_with("iVBORw0KGgo")) << text.substr(0, 20);
  // Base64 output is always padded to a multiple of four characters.
  EXPECT_EQ(text.size() % 4, 0u);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(test::decode_base64(text, bytes));
  EXPECT_EQ(bytes, *png);
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
  ASSERT_TRUE(test::decode_png(bytes, w, h, rgb));
  EXPECT_EQ(w, 37);
  EXPECT_EQ(h, 11);
  // to_rgb drops to three bytes per pixel, row by row; the first six bytes are the red corner
  // pixel followed by the 0x102030 fill.
  EXPECT_EQ(rgb, to_rgb(picture));
  EXPECT_EQ((std::vector<std::uint8_t>(rgb.begin(), rgb.begin() + 6)),
            (std::vector<std::uint8_t>{0xff, 0, 0, 0x10, 0x20, 0x30}));

  // Padding to a multiple of four, the standard alphabet with "+" and "/".
  EXPECT_EQ(base64({}), "");
  // One byte yields two characters and "==", two bytes yield three and "=", and three bytes yield
  // four with no padding.
  EXPECT_EQ(base64({'f'}), "Zg==");
  EXPECT_EQ(base64({'f', 'o'}), "Zm8=");
  EXPECT_EQ(base64({'f', 'o', 'o'}), "Zm9v");
  // 0xfb 0xff reaches the last two characters of the alphabet, "+" and "/".
  EXPECT_EQ(base64({0xfb, 0xff}), "+/8=");
}

// Each recognised line comes back followed by "\n", the last one included.
TEST(RecognizeText, OneLinePerRecognisedLineEachEndingInANewline) {
  struct Case {
    const char* text;
    int size;
    const char* want;
  };
  const Case cases[] = {
      {"HELLO 42", 48, "HELLO 42\n"},
      {"ALPHA\nBRAVO\nCHARLIE", 40, "ALPHA\nBRAVO\nCHARLIE\n"},
      {"", 40, ""},  // nothing to read is no error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = recognize_text(test::render_text(c.text, c.size, 640, 240), {"eng"});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RecognizeText, WithoutAnInstalledLanguageItFailsAndThePngStillWorks) {
  const ScreenCapture picture = test::render_text("HELLO 42", 48, 400, 100);
  // An empty list and a list of only uninstalled languages fail alike with kNoLanguagePack.
  for (const auto& lang : {std::vector<std::string>{}, std::vector<std::string>{"qqq"}}) {
    auto got = recognize_text(picture, lang);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), kNoLanguagePack);
  }
  // The first installed one of the list is taken.
  auto fallback = recognize_text(picture, {"qqq", "eng"});
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(*fallback, "HELLO 42\n");
  // PNG encoding does not depend on any language pack being installed.
  EXPECT_TRUE(encode_png(picture).has_value());
}

}  // namespace
}  // namespace tolm::solve

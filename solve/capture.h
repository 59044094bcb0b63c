#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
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
// (the primary monitor). Without a region the whole screen is captured. `blank`: rectangles of
// the root window that show the program's own windows, painted over in the picture.
struct ScreenFrame {
  std::int64_t origin_x = 0;
  std::int64_t origin_y = 0;
  ScreenRect screen;
  std::vector<ScreenRect> blank = {};
  // More of them, asked for once the desktop's picture is there: the program's windows that
  // came back while the desktop asked the user (the overlay, with its notice).
  std::function<std::vector<ScreenRect>()> blank_later = {};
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

// The desktop's dialog is up (true) or answered (false), to every window.
inline constexpr EventSpec kScreenshotDialog{"screenshot-dialog", Payload::Flag, Reach::All};

// Told from the capturing thread while a capture waits on the user: true once the desktop asks
// (its permission or screenshot dialog is up), false when it has its answer.
using AskingHandler = std::function<void(bool asking)>;

// The screen, clamped as above: in a Wayland session through the desktop's screenshot portal,
// else as the X server shows it (a copy of the root window); `frame.blank` painted over. Blocks;
// call it from a blocking job.
Result<ScreenCapture> capture_screen_region(const std::optional<Region>& region,
                                            const ScreenFrame& frame,
                                            const AskingHandler& asking = {});

// Paints the parts of `blank` (root-window rectangles) that lie in `shown`, the root-window
// rectangle that `capture` holds, white or black as the picture is mostly light or dark.
void blank_out(ScreenCapture& capture, const ScreenRect& shown,
               const std::vector<ScreenRect>& blank);

// A copy of the root window of the X server in DISPLAY.
Result<ScreenCapture> capture_x11(const ScreenRect& rect);
// The X server's root window (the whole desktop under XWayland); nothing without one.
std::optional<ScreenRect> x11_root();

inline constexpr std::string_view kPortalCancelled = "ocr: the screenshot was cancelled";
inline constexpr std::string_view kPortalRefused = "ocr: the desktop refused the screenshot";
// The desktop's screenshot window closed, where it opens because the desktop takes no quiet
// picture: GNOME keeps a Deny in its permission store and asks with that window at every solve
// until the stored answer is gone (its settings have no such switch).
inline constexpr std::string_view kPortalWindowClosed =
    "ocr: the screenshot window was closed. The desktop opens it at every solve while it keeps "
    "a refusal of screenshots (GNOME, after a Deny); to be asked for the permission again, run: "
    "gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore --object-path "
    "/org/freedesktop/impl/portal/PermissionStore --method "
    "org.freedesktop.impl.portal.PermissionStore.Delete screenshot screenshot";
inline constexpr std::string_view kPortalSilent =
    "ocr: the desktop's screenshot portal did not answer";
inline constexpr std::string_view kPortalGone = "ocr: the desktop's screenshot portal went away";
inline constexpr std::string_view kNoPortal =
    "ocr: the desktop offers no screenshot portal (org.freedesktop.portal.Screenshot)";

// How long a portal capture waits, and when.
struct PortalTimings {
  // A request the desktop answers without asking comes back well within this; past it, the
  // desktop is taken to be asking the user.
  std::chrono::milliseconds asking_after{2000};
  // GNOME's portal (1.16) calls its permission dialog with D-Bus's default time-out, 25 s, and
  // drops an answer given later (GNOME keeps the dialog on screen); such an answer is seen on
  // the bus and kept by the program.
  std::chrono::milliseconds dialog_call_limit{25000};
  // A request with no permission dialog seen (where none can be watched) is closed and made
  // again after this, as the portal may have dropped a dialog; one whose dialog the desktop
  // refused while another was up, once no dialog is seen on screen, or after this.
  std::chrono::milliseconds ask_again_after{27000};
  // The requests without a screenshot dialog end here with kPortalSilent, counted from the last
  // sign that the desktop was asking the user. The screenshot dialog itself is waited for as
  // long as it is open.
  std::chrono::milliseconds permission_limit{std::chrono::minutes(5)};
};

// The whole desktop through org.freedesktop.portal.Screenshot: asked without a dialog first (the
// desktop may ask the user's permission first, and an answer is waited for as long as its
// dialog is up); when the desktop refuses that, its screenshot dialog asks the user. The picture
// file the portal hands over is removed once read.
Result<ScreenCapture> capture_portal_screenshot(const AskingHandler& asking = {},
                                                const PortalTimings& timings = {});

// Reads the picture file at `uri` (a file: URI) and removes it: only a plain file of this user's,
// never through a symbolic link. Removed also when it cannot be decoded.
Result<ScreenCapture> take_picture_file(const std::string& uri);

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

// A PNG picture (any colour type) as a capture: the portal's screenshot, or a picture the page
// holds from `encode_png` of an earlier capture. `what` names it in the error texts. Sides below
// 8 pixels, or above kMaxImageSide, are refused.
Result<ScreenCapture> decode_png(const std::vector<std::uint8_t>& png,
                                 std::string_view what = "the image");
inline constexpr std::uint32_t kMaxImageSide = 16384;

// The pixels as packed 8-bit red, green, blue.
std::vector<std::uint8_t> to_rgb(const ScreenCapture& capture);

}  // namespace tolm::solve

#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "app/state.h"
#include "app/windows/window_ops.h"
#include "solve/capture.h"
#include "web/config.h"

// The region picker's window (`region`, page "index.html#region") and where its selections lie
// on the screen.
namespace tolm::app {

inline constexpr std::string_view kRegionLabel = "region";

// The picker's window over the whole of `monitor` (not its work area), in logical pixels:
// frameless, transparent, above the others, off the taskbar, focused.
web::config::WindowConfig region_window_record(const Monitor& monitor);

// Focuses the open picker, or creates it over the primary monitor (in place of one that panic-hide
// hid) and records where its client area lies, also when the window manager moves it; "no
// primary monitor" when none can be read. Without a compositing manager (X11) the monitor is
// copied just before the picker maps, and the picker shows that still: the overlay leaves the
// screen first (and comes back when the picker goes), the program's other windows are painted
// over. Main thread only, and never waits: when the overlay has to leave, the picker is made a
// moment later (its errors then go unreported). A request while one is being made makes none.
OpResult open_region_window(Application& app);

// How long the still of a closed picker is kept for captures of its selection (a vision request
// that failed may fall back to reading the text a while later).
inline constexpr std::chrono::seconds kStillKept{120};

// The selection of the picker cut from its still: nothing when the picker had none (a
// compositing manager ran) or it is no longer kept.
std::optional<Result<solve::ScreenCapture>> capture_from_still(Application& app,
                                                               const solve::Region& region);

// The same from a task, which waits for the picker to be made and answers its errors.
OpResult open_region_window_from_task(Application& app);

// How long a capture waits for the picker to leave the screen. X11 cannot keep a window out of
// a screen copy, and the picker sends its selection before it closes.
inline constexpr std::chrono::milliseconds kPickerGoneLimit{500};

// Where a capture's region coordinates start (the picker's client area when it was last seen,
// else the primary monitor's corner) and the screen it is kept in (the primary monitor). Waits
// while the picker is on screen, up to `kPickerGoneLimit`. Not on the main thread.
Result<solve::ScreenFrame> screen_frame(Application& app, std::stop_token stop = {});

}  // namespace tolm::app

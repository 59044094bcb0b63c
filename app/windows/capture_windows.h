#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "app/state.h"
#include "app/windows/window_ops.h"
#include "solve/capture.h"

// The program's own windows around a screen capture: what a capture shows is the user's screen,
// never the program itself.
namespace tolm::app {

// After the overlay leaves, the windows it covered draw themselves again (without a compositor)
// and the compositor shows a new frame; a copy of the screen before that could still hold it.
inline constexpr std::chrono::milliseconds kOverlaySettle{150};

// Root-window rectangles of the parts of the screen the program's windows show now, the overlay
// and the region picker left out: those a capture paints over. Main thread only.
std::vector<solve::ScreenRect> own_windows_shown(Application& app);

// From then on, the overlay shown or hidden by anything but a capture is left so when the
// capture ends: the capture no longer holds it away. Once, at start, on the main thread.
void captures_follow_the_overlay(Application& app);

// The overlay off the screen until as many `let_overlay_back`: a shown one is hidden, and comes
// back when the last capture or picker that keeps it away ends, unless the user hid it meanwhile.
// Answers when the screen beneath it has been drawn again (now, when it was not on the screen).
// Main thread only.
std::chrono::steady_clock::time_point keep_overlay_away(Application& app);
void let_overlay_back(Application& app);

// The overlay as the user or a page asks for it (with `focus`, focusable and focused, for a typed
// question). While a capture or the picker keeps it away, it stays away and the request holds
// once they end; a window the user hid stays hidden after them. Main thread only.
OpResult show_overlay(Application& app, bool focus = false);
OpResult hide_overlay(Application& app);
// The same for an overlay that may be off the screen already, without a step of its window.
void overlay_stays_hidden();
// Whether the overlay is away for a capture or the picker and comes back when they end.
bool overlay_coming_back();

// Until its picture is taken, the overlay (which floats over what the user solves, and would cover
// the desktop's own screenshot dialog) is off the screen; the program's other windows on screen are
// listed for the capture to paint over, as hiding them would move tiled windows about. Made and
// ended on a task's thread, never on the main thread.
class OwnWindowsAway {
 public:
  explicit OwnWindowsAway(Application& app);
  ~OwnWindowsAway();  // the picture is taken, if it was not said before
  OwnWindowsAway(const OwnWindowsAway&) = delete;
  OwnWindowsAway& operator=(const OwnWindowsAway&) = delete;

  // Root-window rectangles of the program's windows still on screen.
  const std::vector<solve::ScreenRect>& shown() const { return shown_; }

  // While the desktop asks the user about the capture (from the capturing thread): the overlay
  // this took away comes back meanwhile, to say so, below the desktop's dialog (not kept above
  // the other windows until the desktop has its answer).
  void desktop_asking(bool asking);
  // Where the overlay was while it was back: painted over in the desktop's picture.
  std::vector<solve::ScreenRect> shown_while_asking() const;

  // The overlay may come back: what is done with the picture (reading its text) reads the
  // picture, not the screen.
  void picture_taken();

 private:
  Application& app_;
  std::vector<solve::ScreenRect> shown_;
  mutable std::mutex mutex_;
  std::vector<solve::ScreenRect> back_;
  std::atomic<bool> ended_{false};
};

}  // namespace tolm::app

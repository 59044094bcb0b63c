#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "app/state.h"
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

// While it lives, the overlay (which floats over what the user solves, and would cover the
// desktop's own screenshot dialog) is off the screen; the program's other windows on screen are
// listed for the capture to paint over, as hiding them would move tiled windows about. Made and
// ended on a task's thread, never on the main thread.
class OwnWindowsAway {
 public:
  explicit OwnWindowsAway(Application& app);
  ~OwnWindowsAway();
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

 private:
  Application& app_;
  std::vector<solve::ScreenRect> shown_;
  mutable std::mutex mutex_;
  std::vector<solve::ScreenRect> back_;
};

}  // namespace tolm::app

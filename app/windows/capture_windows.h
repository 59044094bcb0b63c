#pragma once

#include <vector>

#include "app/state.h"
#include "solve/capture.h"

// The program's own windows around a screen capture: what a capture shows is the user's screen,
// never the program itself.
namespace tolm::app {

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

 private:
  Application& app_;
  std::vector<solve::ScreenRect> shown_;
};

}  // namespace tolm::app

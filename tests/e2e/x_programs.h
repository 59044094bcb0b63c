#pragma once

#include <string>

struct _XDisplay;

// Windows of other programs for desktop tests, each on a display connection of its own.
namespace tolm::test::desktop {

// A window that keeps what is typed into it (keys with Control held left out).
class TypingTarget {
 public:
  TypingTarget();
  ~TypingTarget();
  TypingTarget(const TypingTarget&) = delete;
  TypingTarget& operator=(const TypingTarget&) = delete;

  unsigned long window() const { return window_; }
  // Everything typed into the window so far.
  const std::string& text();

 private:
  ::_XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  std::string text_;
};

// Stripes of four colours, `kPeriod` rows each, down a window that fills the screen (or the
// tile a tiling window manager gives it): its background is a tile one pixel wide.
class Stripes {
 public:
  static constexpr int kPeriod = 38;
  static constexpr unsigned long kColours[4] = {0xc83c28, 0x2864c8, 0x28a050, 0xe0c020};

  Stripes();
  ~Stripes();
  Stripes(const Stripes&) = delete;
  Stripes& operator=(const Stripes&) = delete;
  unsigned long window() const { return window_; }

 private:
  ::_XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace tolm::test::desktop

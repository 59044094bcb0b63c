#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

// A plain X client for desktop tests: the server's clock, windows of its own that count the
// clicks reaching them, close requests to the window manager, and the focus requests that other
// clients send it.
namespace tolm::test::desktop {

class XClient {
 public:
  XClient();  // connects to $DISPLAY
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool connected() const { return display_ != nullptr; }
  // The server's time now (milliseconds, as X timestamps count).
  unsigned long server_time();
  // Asks the window manager to close `window`, as its close button does.
  void request_close(unsigned long window);
  // The window the window manager calls active (0 when none).
  unsigned long active_window();

  // Whether a window titled `title` is viewable now. Quick enough to poll every few
  // milliseconds, unlike asking xwininfo.
  bool viewable(const std::string& title);
  // Types a combination through XTEST, as a keyboard would: the keys go down in order and come
  // up in reverse. Key symbol names as X spells them ("Control_L", "o").
  void press(const std::vector<std::string>& keys);
  // Whether this client could grab the combination (modifier key symbols first, then the key) on
  // the root window just now; a grab it got is let go of again at once.
  bool try_grab(const std::vector<std::string>& keys);

  // A window managed like any other at `x`,`y`, counting the button presses it receives; white,
  // or filled with `rgb` (0xRRGGBB on a true-colour screen).
  unsigned long open_window(const std::string& title, int x, int y, int width, int height,
                            std::optional<unsigned long> rgb = std::nullopt);
  void close_window(unsigned long window);
  int presses(unsigned long window);
  // Counts the times another client's `window` leaves the screen, from now on: a short absence
  // is counted however late the count is read.
  void count_unmaps(unsigned long window);
  int unmaps(unsigned long window);
  // Asks the window manager to make `window` full-screen, as a program's own full-screen
  // command does.
  void full_screen(unsigned long window);

  struct FocusRequest {
    unsigned long window;
    long source;  // 1 from an application, 2 from a pager
    unsigned long time;
  };
  // The focus requests (_NET_ACTIVE_WINDOW messages to the root window) sent since this client
  // connected.
  std::vector<FocusRequest> focus_requests();

 private:
  void drain();
  bool viewable_below(unsigned long window, const std::string& title, int depth);
  unsigned long atom(const char* name);
  // Sends the window manager the EWMH message `type` about `window`, as a pager or a program
  // asks it: to the root window, with `data` as its five longs.
  void ask_window_manager(unsigned long window, const char* type, const long (&data)[5]);

  ::_XDisplay* display_ = nullptr;
  unsigned long clock_ = 0;  // an unmapped window whose property changes read the clock
  std::map<unsigned long, int> presses_;
  std::map<unsigned long, int> unmaps_;
  std::vector<FocusRequest> focus_requests_;
};

}  // namespace tolm::test::desktop

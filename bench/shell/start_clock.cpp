// Cold start of a windowed program: starts it in a session of its own (output dropped) and
// prints "<ms> <pid>", the milliseconds from just before its exec to the moment a top-level
// window with exactly the given title is viewable on the X server, and the program's pid. The
// program is left running for the caller to measure and end. Polls every 2 ms in-process: a
// polling subprocess (xdotool, xwininfo) would add its own start to every probe.
//   start_clock TITLE LIMIT_SECONDS PROGRAM [ARGS...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool titled(Display* d, Window w, const std::string& title) {
  XTextProperty prop;
  if (!XGetWMName(d, w, &prop) || !prop.value) return false;
  const bool same = std::string(reinterpret_cast<const char*>(prop.value), prop.nitems) == title;
  XFree(prop.value);
  return same;
}

// Depth-first below `w`: window managers put the program's window inside a frame.
bool viewable_below(Display* d, Window w, const std::string& title, int depth) {
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    found =
        titled(d, kids[i], title) || (depth < 2 && viewable_below(d, kids[i], title, depth + 1));
  }
  if (kids) XFree(kids);
  return found;
}

int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: start_clock TITLE LIMIT_SECONDS PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string title = argv[1];
  const auto limit = std::chrono::seconds(std::atoi(argv[2]));
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "start_clock: no X display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);  // windows come and go while the tree is walked

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    setsid();
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  while (std::chrono::steady_clock::now() - start < limit) {
    if (viewable_below(d, DefaultRootWindow(d), title, 0)) {
      const auto ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      std::printf("%.0f %d\n", ms, int(pid));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("none %d\n", int(pid));
  return 1;
}

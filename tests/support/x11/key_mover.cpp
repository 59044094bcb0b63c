// Moves a key symbol to another key, as switching the keyboard layout does:
//   tolm_key_mover KEYSYM
// The key that had the symbol is left without, then the symbol goes to the last key code that has
// no symbols. Prints the new key code.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolm_key_mover KEYSYM\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  const KeySym sym = XStringToKeysym(argv[1]);
  const KeyCode old_code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (old_code == 0) return 2;
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  KeySym* map =
      XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  int free_code = 0;
  for (int code = max_code; code >= min_code && free_code == 0; --code) {
    bool empty = true;
    for (int i = 0; i < per_code; ++i) empty &= map[(code - min_code) * per_code + i] == NoSymbol;
    if (empty) free_code = code;
  }
  XFree(map);
  if (free_code == 0) return 2;
  KeySym none = NoSymbol;
  KeySym moved = sym;
  // Key by key, as some layout tools do: clients see a map without the symbol in between.
  XChangeKeyboardMapping(dpy, old_code, 1, &none, 1);
  XSync(dpy, False);
  usleep(500'000);
  XChangeKeyboardMapping(dpy, free_code, 1, &moved, 1);
  XSync(dpy, False);
  std::printf("%d\n", free_code);
  XCloseDisplay(dpy);
  return 0;
}

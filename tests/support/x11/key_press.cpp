// Presses a key by its key code, as a user's finger on that key would, through XTEST; or makes
// another group of the keyboard's layout active, as a layout switch key does:
//   tolm_key_press KEYCODE [MODIFIER ...]   MODIFIER: ctrl, shift, alt, super or altgr (the
//                                           layout's level-3 key), held around it
//   tolm_key_press --group N
//   tolm_key_press --code KEYSYM            prints the key code that has KEYSYM
// Typing by key symbol (xdotool) would pick a key for the symbol itself, whatever group shows it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tolm_key_press KEYCODE [MODIFIER ...] | --group N\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  if (std::string(argv[1]) == "--code" && argc == 3) {
    const KeySym sym = XStringToKeysym(argv[2]);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    XCloseDisplay(dpy);
    if (code == 0) return 1;
    std::printf("%d\n", code);
    return 0;
  }
  if (std::string(argv[1]) == "--group" && argc == 3) {
    if (!XkbLockGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(std::atoi(argv[2])))) return 1;
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return 0;
  }
  std::vector<KeyCode> held;
  for (int i = 2; i < argc; ++i) {
    const std::string m = argv[i];
    const KeySym sym = m == "ctrl"    ? XK_Control_L
                       : m == "shift" ? XK_Shift_L
                       : m == "alt"   ? XK_Alt_L
                       : m == "super" ? XK_Super_L
                       : m == "altgr" ? XK_ISO_Level3_Shift
                                      : NoSymbol;
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (code == 0) return 2;
    held.push_back(code);
  }
  const auto key = static_cast<KeyCode>(std::atoi(argv[1]));
  for (KeyCode code : held) XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, key, True, CurrentTime);
  XTestFakeKeyEvent(dpy, key, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

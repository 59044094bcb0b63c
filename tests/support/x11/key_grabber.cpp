// Another X client holding key combinations, as a program that took a hotkey first would:
//   tolm_key_grabber STATUS_FILE MODS KEYSYM [MODS KEYSYM ...]
// MODS is a sum of 1 ctrl, 2 shift, 4 alt (Mod1), 8 super (Mod4); KEYSYM an X key symbol name.
// Each combination is grabbed on the root window with every Caps/Num Lock mix. Writes
// "grabbed" to STATUS_FILE once every grab is held, then holds them until killed; writes
// "refused" and exits 1 when the server refused one.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool refused = false;

int note_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) refused = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: tolm_key_grabber STATUS_FILE MODS KEYSYM [MODS KEYSYM ...]\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  XSetErrorHandler(note_error);
  const ::Window root = DefaultRootWindow(dpy);
  for (int i = 2; i + 1 < argc; i += 2) {
    const unsigned bits = static_cast<unsigned>(std::atoi(argv[i]));
    unsigned mask = 0;
    if (bits & 1) mask |= ControlMask;
    if (bits & 2) mask |= ShiftMask;
    if (bits & 4) mask |= Mod1Mask;
    if (bits & 8) mask |= Mod4Mask;
    const KeySym sym = XStringToKeysym(argv[i + 1]);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (code == 0) return 2;
    for (unsigned locks :
         {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
      XGrabKey(dpy, code, mask | locks, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(dpy, False);
  // Written whole under another name first, so a reader never sees half of it.
  const std::string tmp = std::string(argv[1]) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(refused ? "refused" : "grabbed", f);
    std::fclose(f);
    std::rename(tmp.c_str(), argv[1]);
  }
  if (refused) return 1;
  while (true) pause();
}

/*
 * Tests two desktop checks that read environment variables through a getenv-like function passed
 * in, here a fake backed by a map. Each table row installs its map through a file-level pointer,
 * builds a trace string from its variables and compares the result.
 */
#include "base/desktop.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tolm::desktop {
namespace {

// Read by fake_getenv; it is set for each row and reset to null after each test, so the fake may
// only be called inside those loops.
const std::map<std::string, std::string>* g_env = nullptr;
const char* fake_getenv(const char* name) {
  auto it = g_env->find(name);
  // A missing variable gives nullptr as getenv does, while an empty value comes back as an empty
  // string, which the WAYLAND_DISPLAY row expects not to count.
  return it == g_env->end() ? nullptr : it->second.c_str();
}

TEST(WaylandSession, ADisplaySocketOrTheSessionTypeSaysSo) {
  struct Case {
    std::map<std::string, std::string> env;
    bool want;
  };
  // An empty WAYLAND_DISPLAY does not count, and XDG_SESSION_TYPE=wayland on its own is enough.
  const Case cases[] = {
      {{}, false},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, false},
      {{{"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", "tty"}}, false},
      // XWayland's DISPLAY beside the compositor's socket is still a Wayland session.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, true},
      {{{"XDG_SESSION_TYPE", "wayland"}}, true},
  };
  for (const auto& c : cases) {
    g_env = &c.env;
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(wayland_session(fake_getenv), c.want);
  }
  g_env = nullptr;
}

TEST(ClickThrough, RefusedOnlyByTheWaylandDesktopsThatKeepSendingClicks) {
  struct Case {
    std::map<std::string, std::string> env;
    bool want;
  };
  // Refusal needs a Wayland session and a desktop named GNOME, possibly as one colon-separated
  // entry, or sway; KDE, a name that only starts with GNOME, and no desktop at all are not
  // refused.
  const Case cases[] = {
      // The X server honours the input shape itself, whatever the desktop.
      {{{"XDG_CURRENT_DESKTOP", "GNOME"}, {"XDG_SESSION_TYPE", "x11"}}, false},
      {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}, {"XDG_SESSION_TYPE", "wayland"}}, true},
      {{{"XDG_CURRENT_DESKTOP", "sway"}, {"WAYLAND_DISPLAY", "wayland-1"}}, true},
      {{{"XDG_CURRENT_DESKTOP", "KDE"}, {"XDG_SESSION_TYPE", "wayland"}}, false},
      // A name that only begins like one of them is another desktop.
      {{{"XDG_CURRENT_DESKTOP", "GNOME-Flashback"}, {"XDG_SESSION_TYPE", "wayland"}}, false},
      {{{"XDG_SESSION_TYPE", "wayland"}}, false},
  };
  for (const auto& c : cases) {
    g_env = &c.env;
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(click_through_refused(fake_getenv), c.want);
  }
  g_env = nullptr;
}

}  // namespace
}  // namespace tolm::desktop

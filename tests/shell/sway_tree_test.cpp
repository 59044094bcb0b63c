// What sway's layout tree says an XWayland window shows, from trees laid out as sway answers
// GET_TREE.
#include "shell/sway_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm::shell {
namespace {

using json::Json;
using Parts = std::vector<Window::Part>;

// The X window id of the window under test; every case asks about it, and views built without it
// stand for other windows.
constexpr unsigned long kMain = 0x60000e;

Json rect(int x, int y, int w, int h) {
  return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// A view: an X11 window (`xid`) or a Wayland-native one (no xid).
Json view(const Json& r, bool visible, unsigned long xid = 0, int fullscreen = 0) {
  // Every view shares pid 42; a fullscreen_mode of 0 means not full screen, and the full-screen
  // case passes 1.
  Json v = {{"type", "con"},
            {"pid", 42},
            {"rect", r},
            {"visible", visible},
            {"nodes", Json::array()},
            {"fullscreen_mode", fullscreen}};
  // An xid of 0 means no X window: `window` becomes null and the shell xdg_shell, so such a view
  // is a Wayland-native window.
  v["window"] = xid ? Json(xid) : Json(nullptr);
  v["shell"] = xid ? "xwayland" : "xdg_shell";
  return v;
}

// Tiled views go under `nodes` and floating ones under `floating_nodes`, in order; the cases below
// expect a later floating view to be drawn above an earlier one.
Json workspace(const std::string& name, Json tiled, Json floating = Json::array()) {
  return {{"type", "workspace"},
          {"name", name},
          {"rect", rect(0, 0, 1280, 1024)},
          {"nodes", std::move(tiled)},
          {"floating_nodes", std::move(floating)}};
}

// A single output holds all the given workspaces, and root, output and workspaces all span the
// same 1280x1024 screen.
Json tree(Json workspaces) {
  Json output = {{"type", "output"}, {"rect", rect(0, 0, 1280, 1024)}, {"nodes", workspaces}};
  return {{"type", "root"}, {"rect", rect(0, 0, 1280, 1024)}, {"nodes", Json::array({output})}};
}

// Position first, then size, in the order sway_parts_in_tree is expected to return them.
Window::Part part(int x, int y, int w, int h) {
  return {{x, y}, {w, h}};
}

TEST(SwayTree, AWindowShowsWhatSwayDrawsOfItOnItsWorkspace) {
  const Json main_tiled = view(rect(0, 0, 1280, 1024), true, kMain);
  struct Case {
    const char* name;
    Json tree;
    Parts want;
  };
  // Worked example for the floating case: a 400x300 view at (100,100) over the full screen leaves
  // four bands: the top 1280x100, a 100x300 strip left of it, a 780x300 strip from x=500 to the
  // right edge, and the 1280x624 band below y=400.
  const std::vector<Case> cases = {
      {"alone on the workspace shown",
       tree({workspace("1", {main_tiled})}),
       {part(0, 0, 1280, 1024)}},
      {"beside another tiled window",
       tree({workspace(
           "1", {view(rect(0, 0, 640, 1024), true, kMain), view(rect(640, 0, 640, 1024), true)})}),
       {part(0, 0, 640, 1024)}},
      {"a Wayland window floating above it",
       tree({workspace("1", {main_tiled}, {view(rect(100, 100, 400, 300), true)})}),
       {part(0, 0, 1280, 100), part(0, 100, 100, 300), part(500, 100, 780, 300),
        part(0, 400, 1280, 624)}},
      {"on a workspace not shown",
       tree({workspace("1", {view(rect(0, 0, 1280, 1024), true)}),
             workspace("2", {view(rect(0, 0, 1280, 1024), false, kMain)})}),
       {}},
      {"a tab behind another",
       tree({workspace("1", {view(rect(0, 0, 1280, 1024), false, kMain)})}),
       {}},
      {"floating, below a later floating window",
       tree({workspace(
           "1", {},
           {view(rect(0, 0, 400, 400), true, kMain), view(rect(200, 0, 400, 400), true)})}),
       {part(0, 0, 200, 400)}},
      {"floating, above an earlier one",
       tree({workspace(
           "1", {},
           {view(rect(200, 0, 400, 400), true), view(rect(0, 0, 400, 400), true, kMain)})}),
       {part(0, 0, 400, 400)}},
      {"a hidden window above it covers nothing",
       tree({workspace("1", {main_tiled}, {view(rect(100, 100, 400, 300), false)})}),
       {part(0, 0, 1280, 1024)}},
      {"under another window full screen",
       tree({workspace("1", {view(rect(0, 0, 1280, 1024), true, 0, 1), main_tiled})}),
       {}},
      {"not in the tree", tree({workspace("1", {view(rect(0, 0, 1280, 1024), true)})}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parts are compared as a vector, so their order matters as well as their rectangles.
    EXPECT_EQ(sway_parts_in_tree(c.tree, kMain), c.want);
  }
}

// Outside sway (no SWAYSOCK) nothing is known, and the X server is asked instead.
TEST(SwayTree, WithoutSwayNothingIsKnown) {
  ::unsetenv("SWAYSOCK");
  // No value at all, rather than an empty list, tells the caller that nothing is known, so the X
  // server is asked instead.
  EXPECT_FALSE(sway_shown_parts(kMain).has_value());
  ::setenv("SWAYSOCK", "/nonexistent/sway-ipc.sock", 1);
  // A SWAYSOCK path that cannot be reached also yields no value instead of an error.
  EXPECT_FALSE(sway_shown_parts(kMain).has_value());
  ::unsetenv("SWAYSOCK");
}

}  // namespace
}  // namespace tolm::shell

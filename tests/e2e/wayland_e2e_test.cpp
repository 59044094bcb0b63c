// The program on a Wayland desktop (each run inside its own scripts/with-wayland session: a
// headless sway with XWayland and the desktop portal): its windows map through XWayland, a screen
// solve reads a Wayland-native window through the screenshot portal, a desktop shortcut that
// runs `--action` reaches the running copy while a Wayland-native window has the focus, and a
// Wayland client's copied text reaches the clipboard command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/e2e/desktop.h"

namespace tolm::test::desktop {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The compositor's view of its windows.
json::Json sway_tree() {
  auto text = capture("swaymsg -r -t get_tree");
  auto tree = json::Json::parse(text, nullptr, false);
  return tree.is_discarded() ? json::Json::object() : tree;
}

// The first window whose app_id (Wayland) or X11 title matches, depth first.
std::optional<json::Json> sway_window(const json::Json& node, const std::string& app_id,
                                      const std::string& title) {
  const bool is_window = node.contains("pid") && (node.value("type", "") == "con" ||
                                                  node.value("type", "") == "floating_con");
  if (is_window) {
    const json::Json& id = node.contains("app_id") ? node["app_id"] : json::Json();
    if (!app_id.empty() && id.is_string() && id.get<std::string>() == app_id) return node;
    if (!title.empty() && node.value("name", json::Json()).is_string() &&
        node["name"].get<std::string>() == title)
      return node;
  }
  for (const char* key : {"nodes", "floating_nodes"})
    if (node.contains(key))
      for (const auto& child : node[key])
        if (auto found = sway_window(child, app_id, title)) return found;
  return std::nullopt;
}

struct Program : TestHost {
  // With `log`, what the program writes to standard error goes there.
  explicit Program(const std::string& log = "") : TestHost(TOLM_TEST_HOST, "wayland", {}, log) {}
  json::Json call(const std::string& cmd, const json::Json& args = json::Json::object()) {
    return control.call("main", cmd, args, 120s);
  }
  std::optional<bool> visible(const std::string& label) {
    for (const auto& w : control.request({{"op", "windows"}}).value("ok", json::Json::array()))
      if (w.value("label", "") == label) return w.value("visible", false);
    return std::nullopt;
  }

  // The `count`th hotkey event the main page received; null when none came in time.
  json::Json wait_hotkey(int count, std::chrono::milliseconds limit = 30s) {
    auto got = control.request({{"op", "wait_event"},
                                {"label", "main"},
                                {"event", "hotkey"},
                                {"count", count},
                                {"limit_ms", limit.count()}},
                               limit + 10s);
    return got.value("ok", json::Json::object()).value("payload", json::Json());
  }
};

// A Wayland-native terminal showing `text` in a large font, dark on light as a problem page
// shows it, without the cursor block (the OCR reads it as part of the line above); the object's
// life is the window's.
struct Terminal {
  explicit Terminal(const std::string& text)
      : file(env("XDG_RUNTIME_DIR") + "/problem.txt"), child(([&] {
          std::ofstream(file) << text;
          return std::vector<std::string>{"foot",
                                          "--override=font=DejaVu Sans Mono:size=20",
                                          "--override=colors.background=ffffff",
                                          "--override=colors.foreground=000000",
                                          "--override=pad=40x40",
                                          "--app-id=problem",
                                          "sh",
                                          "-c",
                                          "printf '\\033[?25l'; cat \"$0\"; exec sleep 600",
                                          file};
        })()) {}
  std::string file;
  Child child;
};

TEST(WaylandDesktop, MainWindowMapsAndScreenSolveReadsAWaylandNativeWindow) {
  ASSERT_FALSE(env("WAYLAND_DISPLAY").empty()) << "run under scripts/with-wayland";
  Program program;
  ASSERT_TRUE(page_ready(program.control, "main"));
  // Mapped on the Wayland desktop: the compositor shows it, not only XWayland.
  ASSERT_TRUE(eventually([] {
    auto w = sway_window(sway_tree(), "", "Tolm");
    return w && w->value("visible", false);
  })) << sway_tree().dump();
  EXPECT_EQ(program.visible("main"), true);

  Terminal terminal("Two Sum\nReturn the indices of\ntwo numbers whose\nsum is 42.\n");
  std::optional<json::Json> foot;
  ASSERT_TRUE(eventually([&] {
    foot = sway_window(sway_tree(), "problem", "");
    return foot && foot->value("visible", false);
  })) << sway_tree().dump();
  const json::Json& rect = (*foot)["rect"];
  const json::Json region = {
      {"x", rect["x"]}, {"y", rect["y"]}, {"w", rect["width"]}, {"h", rect["height"]}};

  // The terminal draws its text after it maps; the first reads may come too early.
  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        auto got = program.call("solve_screen", {{"region", region}});
        EXPECT_TRUE(got.contains("ok")) << got;
        text = got.value("ok", "");
        return text.find("sum is 42.\n") != std::string::npos;
      },
      90s))
      << text;
  EXPECT_NE(text.find("Two Sum\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Return the indices of\ntwo numbers whose\n"), std::string::npos) << text;

  // The whole screen through the portal holds it too; the image path takes the same picture.
  auto whole = program.call("solve_screen");
  EXPECT_NE(whole.value("ok", "").find("sum is 42."), std::string::npos) << whole;
  auto png = program.call("solve_screen_png", {{"region", region}});
  EXPECT_TRUE(png.value("ok", "").starts_with("iVBORw0KGgo")) << png.dump().substr(0, 200);
}

TEST(WaylandDesktop, DesktopShortcutRunsAnActionAndCopiedTextReachesTheClipboard) {
  Program program;
  ASSERT_TRUE(page_ready(program.control, "main"));
  Terminal terminal("FOCUSED\n");
  ASSERT_TRUE(eventually([] {
    auto w = sway_window(sway_tree(), "problem", "");
    return w && w->value("focused", false);
  })) << sway_tree().dump();
  ASSERT_EQ(program.visible("overlay"), false);

  // As a user binds it in the desktop's keyboard settings.
  const std::string bind = std::string("swaymsg 'bindsym ctrl+shift+o exec ") + TOLM_TEST_HOST +
                           " --action overlay-toggle'";
  ASSERT_NE(capture(bind).find("\"success\": true"), std::string::npos);
  const std::string press = "wtype -M ctrl -M shift -k o -m shift -m ctrl";
  capture(press);
  EXPECT_TRUE(eventually([&] { return program.visible("overlay") == true; }));
  // Again: each start hands over, the running copy stays the one copy.
  capture(press);
  EXPECT_TRUE(eventually([&] { return program.visible("overlay") == false; }));
  EXPECT_FALSE(program.process.wait_exit(0ms).has_value());

  // Text a Wayland-native client copied reaches the clipboard command once one of our windows
  // has the focus (XWayland takes the Wayland selection over then).
  Child copier({"wl-copy", "--foreground", "copied on Wayland"});
  capture("swaymsg '[title=\"^Tolm$\"] focus'");
  json::Json got;
  EXPECT_TRUE(eventually([&] {
    got = program.call("clipboard_text");
    return got.value("ok", "") == "copied on Wayland";
  })) << got;
}

// The window the compositor has given the keyboard, by its name (an X11 title or an app_id).
std::string sway_focused(const json::Json& node) {
  if (node.value("focused", false) && node.contains("pid")) {
    if (node.contains("app_id") && node["app_id"].is_string()) return node["app_id"];
    return node.value("name", json::Json("")).is_string() ? node["name"].get<std::string>() : "";
  }
  for (const char* key : {"nodes", "floating_nodes"})
    if (node.contains(key))
      for (const auto& child : node[key])
        if (auto found = sway_focused(child); !found.empty()) return found;
  return "";
}

// Whether the window with this X11 title lies among a workspace's floating windows.
bool sway_floats(const json::Json& node, const std::string& title, bool floating = false) {
  if (node.contains("pid") && node.value("name", json::Json()).is_string() &&
      node["name"].get<std::string>() == title)
    return floating;
  for (const char* key : {"nodes", "floating_nodes"})
    if (node.contains(key))
      for (const auto& child : node[key])
        if (sway_floats(child, title, floating || std::string(key) == "floating_nodes"))
          return true;
  return false;
}

// On a tiling desktop the overlay and the region picker float over the other windows instead of
// taking tiles beside them; the overlay leaves the keyboard where it was, so the hotkeys and the
// typing go on; the picker covers the whole screen; and a screen solve reads neither the overlay
// nor the main window.
TEST(WaylandDesktop, OverlayAndPickerFloatAndKeepTheFocusWhereItWas) {
  Program program;
  ASSERT_TRUE(page_ready(program.control, "main"));
  Terminal terminal("Two Sum\nReturn the indices of\ntwo numbers whose\nsum is 42.\n");
  ASSERT_TRUE(eventually([] { return sway_window(sway_tree(), "problem", "").has_value(); }));
  // The main window has the keyboard (an X11 window: XWayland hands the hotkeys to Tolm).
  capture("swaymsg '[title=\"^Tolm$\"] focus'");
  ASSERT_TRUE(eventually([] { return sway_focused(sway_tree()) == "Tolm"; })) << sway_tree().dump();

  // Shown as the tray and the page show it.
  ASSERT_TRUE(program.call("overlay_toggle").contains("ok"));
  ASSERT_TRUE(eventually([] {
    auto w = sway_window(sway_tree(), "", "Tolm Overlay");
    return w && w->value("visible", false);
  })) << sway_tree().dump();
  EXPECT_TRUE(sway_floats(sway_tree(), "Tolm Overlay")) << sway_tree().dump();
  // The keyboard stays where it was, so the hotkeys still reach the program: two presses of
  // overlay-toggle hide the overlay and show it again. One wtype keyboard types them all: each
  // new one brings a keymap of its own, and a key that comes with a new keymap may come before
  // the program has grabbed it again at its new code, so an unbound key goes first.
  capture("sleep 0.5");
  EXPECT_EQ(sway_focused(sway_tree()), "Tolm") << sway_tree().dump();
  Child keys({"wtype", "-M", "alt", "-k", "o",     "-m", "alt",  "-s", "2000", "-M", "ctrl", "-M",
              "shift", "-k", "o",   "-m", "shift", "-m", "ctrl", "-s", "6000", "-M", "ctrl", "-M",
              "shift", "-k", "o",   "-m", "shift", "-m", "ctrl"});
  EXPECT_TRUE(eventually([&] { return program.visible("overlay") == false; }));
  EXPECT_TRUE(eventually([&] { return program.visible("overlay") == true; }));
  EXPECT_EQ(keys.wait_exit(30s), 0);
  EXPECT_EQ(sway_focused(sway_tree()), "Tolm") << sway_tree().dump();

  // A whole-screen solve with the overlay and the main window on screen reads only the problem.
  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        auto got = program.call("solve_screen");
        text = got.value("ok", "");
        return text.find("sum is 42.") != std::string::npos;
      },
      90s))
      << text;
  EXPECT_EQ(text.find("answers the latest question"), std::string::npos) << text;
  EXPECT_EQ(text.find("Session"), std::string::npos) << text;
  EXPECT_TRUE(eventually([&] { return program.visible("overlay") == true; }));
  // Nothing of the capture stays on disk (the wlroots portal writes its picture here).
  EXPECT_FALSE(std::filesystem::exists("/tmp/out.png"));

  ASSERT_TRUE(program.call("region_select").contains("ok"));
  std::optional<json::Json> picker;
  ASSERT_TRUE(eventually([&] {
    picker = sway_window(sway_tree(), "", "Select region");
    return picker && picker->value("visible", false);
  })) << sway_tree().dump();
  EXPECT_TRUE(sway_floats(sway_tree(), "Select region")) << sway_tree().dump();
  const json::Json& rect = (*picker)["rect"];
  EXPECT_EQ(rect, (json::Json{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 1024}}))
      << picker->dump();
}

// A screen solve leaves out only what sway shows of the main window: a Wayland-native window
// floating above it is read, and so is the whole screen once the main window is on another
// workspace. (The X server under sway keeps both as if the main window lay on top of all.)
TEST(WaylandDesktop, AScreenSolveReadsWhatSwayShowsOfTheMainWindowsPlace) {
  Program program;
  ASSERT_TRUE(page_ready(program.control, "main"));
  Terminal terminal("Two Sum\nReturn the indices of\ntwo numbers whose\nsum is 42.\n");
  ASSERT_TRUE(eventually([] {
    auto w = sway_window(sway_tree(), "problem", "");
    return w && w->value("visible", false);
  })) << sway_tree().dump();
  const auto reads_problem = [&](const char* step) {
    std::string text;
    const bool read = eventually(
        [&] {
          text = program.call("solve_screen").value("ok", "");
          return text.find("sum is 42.") != std::string::npos;
        },
        90s);
    EXPECT_TRUE(read) << step << ": " << text;
    return text;
  };

  // The terminal floats over the middle of the main window, which has the workspace to itself.
  capture(
      "swaymsg '[app_id=\"problem\"] floating enable, resize set 760 420, move position 260 300'");
  ASSERT_TRUE(eventually([] {
    auto w = sway_window(sway_tree(), "problem", "");
    return w && w->value("type", "") == "floating_con" && w->value("visible", false);
  })) << sway_tree().dump();
  const std::string over = reads_problem("floating above the main window");
  // What the main window shows around it is still left out.
  EXPECT_EQ(over.find("Session"), std::string::npos) << over;

  // The main window on another workspace: nothing of it is on the screen.
  capture("swaymsg '[title=\"^Tolm$\"] move to workspace 2'");
  ASSERT_TRUE(eventually([] {
    auto w = sway_window(sway_tree(), "", "Tolm");
    return w && !w->value("visible", true);
  })) << sway_tree().dump();
  capture("swaymsg '[app_id=\"problem\"] floating disable'");
  reads_problem("the main window on another workspace");
}

// A virtual keyboard (wtype, as password managers and text expanders type through one) hands
// XWayland a keymap of its own that holds only the keys it types, until the user's keyboard
// types again. The combinations that keymap lacks are not lost: nothing is reported or logged,
// the one it has (ctrl+shift+o) fires, and once a whole keymap is back every one fires again.
// (Each was reported "no key for ... on this keyboard", and logged, until the next change.)
TEST(WaylandDesktop, AVirtualKeyboardsKeymapLosesNoHotkeys) {
  const std::string log = env("XDG_RUNTIME_DIR") + "/program.log";
  Program program(log);
  ASSERT_TRUE(page_ready(program.control, "main"));
  capture("swaymsg '[title=\"^Tolm$\"] focus'");
  ASSERT_TRUE(eventually([] { return sway_focused(sway_tree()) == "Tolm"; })) << sway_tree().dump();
  ASSERT_EQ(program.call("hotkey_errors_get"), (json::Json{{"ok", ""}}));
  ASSERT_EQ(program.visible("overlay"), false);

  // Words first, then the hotkey once the program has had time to follow the keymap.
  Child keys({"wtype", "hello", "-s", "3000", "-M", "ctrl", "-M", "shift", "-k", "o", "-m", "shift",
              "-m", "ctrl"});
  EXPECT_EQ(keys.wait_exit(60s), 0);
  EXPECT_TRUE(eventually([&] { return program.visible("overlay") == true; }));
  EXPECT_EQ(program.call("hotkey_errors_get"), (json::Json{{"ok", ""}}));

  // The user's keyboard again (its keymap comes back as a layout does).
  capture("setxkbmap us");
  ASSERT_TRUE(eventually([&] {
    capture("xdotool key ctrl+shift+l");
    return program.wait_hotkey(1, 1s).is_string();
  }));
  EXPECT_EQ(program.wait_hotkey(1), "listen-toggle");
  EXPECT_EQ(program.call("hotkey_errors_get"), (json::Json{{"ok", ""}}));
  std::ifstream in(log);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written.find("failed to register"), std::string::npos) << written;
}

// sway keeps sending clicks to the overlay whatever its input shape says: click-through answers
// that it is not available here, and the stored choice stays off.
TEST(WaylandDesktop, ClickThroughSaysTheDesktopRefusesIt) {
  Program program;
  ASSERT_TRUE(page_ready(program.control, "main"));
  EXPECT_EQ(program.call("overlay_click_through_set", {{"on", true}}),
            (json::Json{{"err",
                         "click-through is not available on this desktop: its compositor keeps "
                         "sending clicks to the window"}}));
  EXPECT_EQ(program.call("overlay_click_through_get"), (json::Json{{"ok", false}}));
  EXPECT_EQ(program.call("overlay_click_through_set", {{"on", false}}),
            (json::Json{{"ok", nullptr}}));
  // The hotkey's refusal reaches no window: the hotkey notice says it.
  const auto notice = program.call("hotkey_notice_get").value("ok", std::string());
  EXPECT_NE(notice.find("overlay-click-through hotkey does nothing here"), std::string::npos)
      << notice;
}

}  // namespace
}  // namespace tolm::test::desktop

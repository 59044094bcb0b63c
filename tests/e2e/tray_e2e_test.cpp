// The program's tray icon as a desktop's notification area sees it: a StatusNotifierItem that
// registers with the watcher on the session bus, whose left click and menu reach the windows.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/desktop.h"
#include "tests/e2e/fake_watcher.h"
#include "tests/e2e/x_client.h"

namespace tolm::test::desktop {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// `gdbus call` on the session bus; its printed answer.
std::string bus_call(const std::string& dest, const std::string& path, const std::string& method,
                     const std::string& args) {
  return capture("gdbus call --session --dest " + dest + " --object-path " + path + " --method " +
                 method + " -- " + args);
}

TEST(TrayTest, LeftClickAndMenuReachTheWindowsAndQuitEndsTheProgram) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  XClient x;
  ASSERT_TRUE(x.connected());
  FakeWatcher watcher;
  ASSERT_TRUE(eventually([&] { return watcher.owns_name(); }));

  TestHost host(TOLM_TEST_HOST, "tray");
  ASSERT_TRUE(host.ready());
  ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }));
  const std::string item = watcher.items().at(0);
  const unsigned long main_id = host.xid("main"), overlay_id = host.xid("overlay");
  auto viewable = [](unsigned long id) { return is_viewable(std::to_string(id)); };

  auto tooltip = bus_call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                          "org.kde.StatusNotifierItem ToolTip");
  EXPECT_NE(tooltip.find("'Tolm'"), std::string::npos) << tooltip;

  // The menu: its items in order, each with the id its clicks go to.
  auto layout = bus_call(item, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0 -1 '@as []'");
  std::vector<std::pair<std::string, std::string>> entries;  // label, id
  const std::regex entry(R"(\((\d+), \{[^}]*'label': <'([^']*)'>)");
  for (auto m = std::sregex_iterator(layout.begin(), layout.end(), entry);
       m != std::sregex_iterator(); ++m)
    entries.emplace_back((*m)[2], (*m)[1]);
  ASSERT_EQ(entries.size(), 3u) << layout;
  EXPECT_EQ(entries[0].first, "Show Tolm");
  EXPECT_EQ(entries[1].first, "Toggle overlay");
  EXPECT_EQ(entries[2].first, "Quit");
  auto click = [&](const std::string& id) {
    bus_call(item, "/MenuBar", "com.canonical.dbusmenu.Event", id + " clicked '<int32 0>' 0");
  };

  // A left click on the icon (the host's Activate) brings the closed main window back.
  x.request_close(main_id);
  ASSERT_TRUE(eventually([&] { return !viewable(main_id); }));
  bus_call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0 0");
  EXPECT_TRUE(eventually([&] { return viewable(main_id); }));
  EXPECT_TRUE(eventually([&] { return x.active_window() == main_id; }));

  // So does "Show Tolm".
  x.request_close(main_id);
  ASSERT_TRUE(eventually([&] { return !viewable(main_id); }));
  click(entries[0].second);
  EXPECT_TRUE(eventually([&] { return viewable(main_id); }));

  click(entries[1].second);
  EXPECT_TRUE(eventually([&] { return viewable(overlay_id); }));
  click(entries[1].second);
  EXPECT_TRUE(eventually([&] { return !viewable(overlay_id); }));

  click(entries[2].second);
  EXPECT_EQ(host.process.wait_exit(30s), 0);
}

// Without a tray (GNOME has none) nothing would bring a hidden main window back or end the
// program: closing the window ends it as the tray's Quit does. A tray host that comes later makes
// closing hide the window again.
TEST(TrayTest, WithoutATrayHostClosingTheMainWindowEndsTheProgram) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  XClient x;
  ASSERT_TRUE(x.connected());
  {
    TestHost host(TOLM_TEST_HOST, "tray");
    ASSERT_TRUE(host.ready());
    x.request_close(host.xid("main"));
    EXPECT_EQ(host.process.wait_exit(30s), 0);
  }

  TestHost host(TOLM_TEST_HOST, "tray");
  ASSERT_TRUE(host.ready());
  const unsigned long main_id = host.xid("main");
  FakeWatcher late;
  ASSERT_TRUE(eventually([&] { return late.host_asked() > 0; }));
  x.request_close(main_id);
  EXPECT_TRUE(eventually([&] { return !is_viewable(std::to_string(main_id)); }));
  EXPECT_EQ(host.xid("main"), main_id);  // still running, the window hidden
  EXPECT_EQ(host.control.request({{"op", "quit"}}).value("ok", json::Json(1)), nullptr);
  EXPECT_EQ(host.process.wait_exit(30s), 0);
}

// Viewable override-redirect windows that GTK marks as popup menus.
std::vector<std::string> popup_menus() {
  std::vector<std::string> out;
  std::istringstream tree(capture("xwininfo -root -children"));
  const std::regex child(R"(^\s+(0x[0-9a-f]+) )");
  for (std::string line; std::getline(tree, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, child)) continue;
    const std::string id = m[1];
    if (capture("xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("POPUP_MENU") !=
            std::string::npos &&
        is_viewable(id))
      out.push_back(id);
  }
  return out;
}

// A panel started after the program, or restarted while it runs, brings a new watcher that knows
// nothing of earlier items: the item registers with each, and nothing says the tray was missing. A
// host that asks for the menu at a position (ContextMenu) gets it there, working.
TEST(TrayTest, RegistersWithEachNewWatcherAndShowsTheMenuWhereTheHostAsks) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  const std::string log = env("XDG_RUNTIME_DIR") + "/tolm-tray.log";
  TestHost host(TOLM_TEST_HOST, "tray", {}, log);
  ASSERT_TRUE(host.ready());
  const unsigned long overlay_id = host.xid("overlay");
  ASSERT_NE(overlay_id, 0u);

  capture("sleep 4");
  auto late = std::make_unique<FakeWatcher>();
  ASSERT_TRUE(eventually([&] { return late->owns_name(); }));
  EXPECT_TRUE(eventually([&] { return !late->items().empty(); }));

  late.reset();
  FakeWatcher restarted;
  ASSERT_TRUE(eventually([&] { return restarted.owns_name(); }));
  ASSERT_TRUE(eventually([&] { return !restarted.items().empty(); }));
  const std::string item = restarted.items().at(0);

  ASSERT_TRUE(popup_menus().empty());
  bus_call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.ContextMenu", "200 300");
  ASSERT_TRUE(eventually([&] { return popup_menus().size() == 1; }));
  const auto at = capture("xwininfo -id " + popup_menus().at(0));
  EXPECT_NE(at.find("Absolute upper-left X:  200"), std::string::npos) << at;
  EXPECT_NE(at.find("Absolute upper-left Y:  300"), std::string::npos) << at;
  // The menu has the keyboard: the second item is "Toggle overlay".
  capture("xdotool key Down Down Return");
  EXPECT_TRUE(eventually([&] { return is_viewable(std::to_string(overlay_id)); }));
  EXPECT_TRUE(eventually([&] { return popup_menus().empty(); }));

  const auto printed = capture("cat " + log);
  EXPECT_EQ(printed.find("trigger event"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("CRITICAL"), std::string::npos) << printed;
  // The host came a few seconds late, as a panel started after the program does: no word of
  // a missing one. Nor of capture protection, which X11 lacks and the user did not ask for.
  EXPECT_EQ(printed.find("no tray host"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("content protection"), std::string::npos) << printed;
}

}  // namespace
}  // namespace tolm::test::desktop

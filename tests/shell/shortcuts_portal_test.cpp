// Global shortcuts through the desktop's portal, against a scripted GlobalShortcuts portal on a
// private D-Bus: the program's shortcuts go with its combinations as preferred triggers (also in
// CreateSession's options, where Plasma 5.27 reads them), the desktop's grant and later changes
// come back, presses and releases arrive (push-to-talk holds), a new binding is asked for in the
// one session, and Plasma's shortcut service has the last word on which keys the program holds.
#include "shell/shortcuts_portal.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/portal/fake_portal.h"

namespace tolm::shell {
namespace {

using namespace std::chrono_literals;
using Granted = std::vector<std::pair<std::string, std::string>>;
using Asked = test::FakeShortcutsPortal::Asked;

// Runs this thread's main context until `done` holds, for 30 s at most.
template <class F>
bool pump_until(F done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Heard {
  std::vector<Result<Granted>> bound;
  std::vector<std::pair<std::string, bool>> keys;
};

struct ShortcutsPortal : ::testing::Test {
  void SetUp() override {
    conn = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(conn, nullptr);
  }
  void TearDown() override {
    if (conn) g_object_unref(conn);
  }

  void bind(PortalShortcuts& portal, std::vector<DesktopShortcut> list) {
    portal.bind(
        std::move(list), [this](Result<Granted> g) { heard.bound.push_back(std::move(g)); },
        [this](const std::string& id, bool pressed) { heard.keys.emplace_back(id, pressed); });
  }

  test::PrivateBus bus;
  GDBusConnection* conn = nullptr;
  Heard heard;
};

const std::vector<DesktopShortcut> kTwo = {
    {"answer-latest", "Answer the latest question", kModCtrl | kModShift, XK_space},
    {"push-to-talk", "Push to talk (hold)", kModCtrl | kModShift, XK_m},
};

TEST_F(ShortcutsPortal, OfferedOnlyWhereThePortalHasThem) {
  EXPECT_FALSE(PortalShortcuts::offered(conn));
  test::FakeShortcutsPortal fake(bus.address());
  EXPECT_TRUE(PortalShortcuts::offered(conn));
}

TEST_F(ShortcutsPortal, BindsWithPreferredTriggersAndHearsTheGrantTheKeysAndChanges) {
  test::FakeShortcutsPortal fake(bus.address());
  fake.script_bind(0, {{"answer-latest", "Ctrl+Alt+A"}});
  PortalShortcuts portal(conn);
  bind(portal, kTwo);
  ASSERT_TRUE(pump_until([&] { return !heard.bound.empty(); }));
  ASSERT_EQ(fake.binds().size(), 1u);
  EXPECT_EQ(fake.binds()[0],
            (std::vector<Asked>{
                {"answer-latest", "Answer the latest question", "CTRL+SHIFT+space"},
                {"push-to-talk", "Push to talk (hold)", "CTRL+SHIFT+m"},
            }));
  ASSERT_TRUE(heard.bound[0].has_value()) << heard.bound[0].error();
  EXPECT_EQ(*heard.bound[0],
            (Granted{{"answer-latest", "Ctrl+Alt+A"}, {"push-to-talk", "CTRL+SHIFT+m"}}));

  // Held: a press, then its release.
  const std::string session = fake.sessions().at(0);
  fake.key(session, "push-to-talk", true);
  fake.key(session, "push-to-talk", false);
  ASSERT_TRUE(pump_until([&] { return heard.keys.size() == 2; }));
  EXPECT_EQ(heard.keys, (std::vector<std::pair<std::string, bool>>{{"push-to-talk", true},
                                                                   {"push-to-talk", false}}));

  // The user gives the answer key another combination in the desktop's settings.
  fake.change(session, "answer-latest", "Meta+A");
  ASSERT_TRUE(pump_until([&] { return heard.bound.size() == 2; }));
  ASSERT_TRUE(heard.bound[1].has_value());
  EXPECT_EQ(heard.bound[1]->at(0),
            (std::pair<std::string, std::string>{"answer-latest", "Meta+A"}));
}

// As each released portal reads them: the shortcuts go in CreateSession's options as well as in
// BindShortcuts. Plasma 5.27's portal reads only the first and answers with what it bound there
// (in its own words), and the session stays; one that binds nothing answers with no shortcuts.
TEST_F(ShortcutsPortal, ShortcutsGoWhereEachPortalVersionReadsThem) {
  using Reads = test::FakeShortcutsPortal::Reads;
  struct Case {
    const char* name;
    Reads reads;
    Granted granted;
  };
  const Case cases[] = {
      {"Plasma 5.27",
       Reads::kCreateSession,
       {{"answer-latest", "Ctrl+Shift+Space"}, {"push-to-talk", "Ctrl+Shift+M"}}},
      {"binds nothing", Reads::kNothing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard = {};
    test::FakeShortcutsPortal fake(bus.address());
    fake.script_reads(c.reads);
    PortalShortcuts portal(conn);
    bind(portal, kTwo);
    ASSERT_TRUE(pump_until([&] { return !heard.bound.empty(); }));
    const std::vector<Asked> asked = {
        {"answer-latest", "Answer the latest question", "CTRL+SHIFT+space"},
        {"push-to-talk", "Push to talk (hold)", "CTRL+SHIFT+m"},
    };
    EXPECT_EQ(fake.created(), std::vector<std::vector<Asked>>{asked});
    // Bound as the session was made, they are not asked for again (Debian 12's front end would
    // refuse that binding).
    EXPECT_EQ(fake.binds(), c.granted.empty() ? std::vector<std::vector<Asked>>{asked}
                                              : std::vector<std::vector<Asked>>{});
    ASSERT_TRUE(heard.bound[0].has_value()) << heard.bound[0].error();
    EXPECT_EQ(*heard.bound[0], c.granted);
    if (c.granted.empty()) continue;
    // Its keys arrive as any portal's: push-to-talk held between press and release.
    const std::string session = fake.sessions().at(0);
    fake.key(session, "push-to-talk", true);
    fake.key(session, "push-to-talk", false);
    ASSERT_TRUE(pump_until([&] { return heard.keys.size() == 2; }));
    EXPECT_EQ(heard.keys, (std::vector<std::pair<std::string, bool>>{{"push-to-talk", true},
                                                                     {"push-to-talk", false}}));
  }
}

// The program keeps one session with the desktop: a new set of shortcuts is asked for in it, a
// press of a shortcut it no longer asks for is not heard, and only an empty set ends it. (Each
// new set used to close the session and make another, which Plasma 5.27 gives no keys.)
TEST_F(ShortcutsPortal, ANewBindingIsAskedForInTheOneSession) {
  test::FakeShortcutsPortal fake(bus.address());
  PortalShortcuts portal(conn);
  bind(portal, kTwo);
  ASSERT_TRUE(pump_until([&] { return heard.bound.size() == 1; }));
  bind(portal, {kTwo[0]});
  ASSERT_TRUE(pump_until([&] { return heard.bound.size() == 2; }));
  ASSERT_TRUE(heard.bound[1].has_value()) << heard.bound[1].error();
  EXPECT_EQ(*heard.bound[1], (Granted{{"answer-latest", "CTRL+SHIFT+space"}}));
  ASSERT_EQ(fake.sessions().size(), 1u);
  EXPECT_EQ(fake.closed(), std::vector<std::string>{});
  EXPECT_EQ(fake.binds().size(), 2u);

  // The push-to-talk key the desktop still sends is not asked for any more.
  const std::string session = fake.sessions()[0];
  fake.key(session, "answer-latest", true);
  ASSERT_TRUE(pump_until([&] { return !heard.keys.empty(); }));
  EXPECT_EQ(heard.keys, (std::vector<std::pair<std::string, bool>>{{"answer-latest", true}}));

  // Nothing to bind: the session goes, and no new one is made.
  bind(portal, {});
  ASSERT_TRUE(pump_until([&] { return fake.closed().size() == 1; }));
  EXPECT_EQ(fake.sessions().size(), 1u);
}

// On Plasma 5.27 the portal's answers repeat the keys asked for; its shortcut service says which
// the program's component really holds. An earlier start's component (of the random names the
// program used to give its sessions) keeps push-to-talk's key: that shortcut is reported without
// a key at every start and after a new set was asked for, and the component is the same each
// time, under the program's name. (The program used to believe the portal's answer: every
// action reported bound, none holding a key.)
TEST_F(ShortcutsPortal, OnPlasmaTheKeysAreThoseItsShortcutServiceHolds) {
  test::FakeShortcutsPortal fake(bus.address());
  fake.script_reads(test::FakeShortcutsPortal::Reads::kCreateSession);
  fake.hold("tolm_0badf00d_1", "push-to-talk", "Ctrl+Shift+M");
  const Granted held = {{"answer-latest", "Ctrl+Shift+Space"}, {"push-to-talk", ""}};
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    heard = {};
    PortalShortcuts portal(conn);
    bind(portal, kTwo);
    ASSERT_TRUE(pump_until([&] { return !heard.bound.empty(); }));
    ASSERT_TRUE(heard.bound[0].has_value()) << heard.bound[0].error();
    EXPECT_EQ(*heard.bound[0], held);
    // Plasma 5.27 keeps what the session was made with: push-to-talk on another key is not
    // what it holds either.
    bind(portal, {kTwo[0], {"push-to-talk", "Push to talk (hold)", kModCtrl | kModShift, XK_y}});
    ASSERT_TRUE(pump_until([&] { return heard.bound.size() == 2; }));
    ASSERT_TRUE(heard.bound[1].has_value()) << heard.bound[1].error();
    EXPECT_EQ(*heard.bound[1], held);
    EXPECT_EQ(fake.sessions().size(), static_cast<std::size_t>(start));
  }
  EXPECT_EQ(fake.components(), (std::vector<std::string>{"tolm", "tolm_0badf00d_1"}));
}

TEST_F(ShortcutsPortal, ARefusedOrCancelledBindingSaysSo) {
  const std::pair<unsigned, std::string> cases[] = {
      {1, "the desktop's shortcut dialog was cancelled"},
      {2, "the desktop refused the shortcuts"},
  };
  test::FakeShortcutsPortal fake(bus.address());
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    heard = {};
    fake.script_bind(code);
    PortalShortcuts portal(conn);
    bind(portal, kTwo);
    ASSERT_TRUE(pump_until([&] { return !heard.bound.empty(); }));
    ASSERT_FALSE(heard.bound[0].has_value());
    EXPECT_EQ(heard.bound[0].error().display(), text);
  }
}

}  // namespace
}  // namespace tolm::shell

// Screen capture against GNOME's portal as Debian 12 ships it (xdg-desktop-portal 1.16 with GNOME
// Shell's permission dialog), scripted on a private bus beside the real permission store: the
// portal asks the dialog for a quiet request without a stored permission, gives up on that call
// after D-Bus's time-out (shortened here) and then never answers the request, while the dialog
// stays on screen and refuses every other call ("Already showing a system access dialog"); an
// answer given in time is stored and answered. The user's answer counts whenever it comes, and
// the capture does not end while the desktop is still asking.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/windows/capture_windows.h"
#include "app/windows/window_ops.h"
#include "base/json.h"
#include "base/paths.h"
#include "solve/capture.h"
#include "solve/screen_text.h"
#include "tests/support/child_process.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/portal/fake_portal.h"
#include "tests/support/screen/screen_fixture.h"
#include "tests/support/temp_dir.h"

namespace tolm::solve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The portal's call to its dialog gives up after this (D-Bus's 25 s on the desktop).
constexpr auto kCallLimit = 1000ms;
constexpr PortalTimings kTimings{.asking_after = 300ms,
                                 .dialog_call_limit = kCallLimit,
                                 .ask_again_after = 1200ms,
                                 .permission_limit = 3000ms};

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using test::BusConnection;
using test::connect_bus;
using test::PortalThread;

// GNOME Shell's permission dialog (org.freedesktop.impl.portal.Access): one at a time, every
// other call refused while it is up. The user answers each dialog after a scripted time from
// its opening, or never.
class ShellDialog {
 public:
  struct Answer {
    std::chrono::milliseconds after;
    guint32 code;  // 0 Allow, 2 Deny
  };

  ShellDialog(const std::string& address, std::vector<std::optional<Answer>> answers)
      : answers_(std::move(answers)) {
    info_ = g_dbus_node_info_new_for_xml(R"(<node>
  <interface name="org.freedesktop.impl.portal.Access">
    <method name="AccessDialog">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
  </interface>
</node>)",
                                         nullptr);
    service_.emplace(
        address,
        [this](GDBusConnection* bus) {
          static const GDBusInterfaceVTable vtable{&ShellDialog::on_call, nullptr, nullptr, {}};
          g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                            info_->interfaces[0], &vtable, this, nullptr, nullptr);
        },
        "org.gnome.Shell.Portal");
  }
  ~ShellDialog() {
    service_.reset();
    if (open_) g_object_unref(open_);
    g_dbus_node_info_unref(info_);
  }
  // How many dialogs were shown, and whether one is up.
  int shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ShellDialog*>(data);
    std::lock_guard lock(self->mutex_);
    if (self->open_) {
      g_dbus_method_invocation_return_dbus_error(invocation,
                                                 "org.freedesktop.DBus.Error.LimitsExceeded",
                                                 "Already showing a system access dialog");
      return;
    }
    self->open_ = G_DBUS_METHOD_INVOCATION(g_object_ref(invocation));
    const std::size_t n = std::size_t(self->shown_++);
    if (n < self->answers_.size() && self->answers_[n]) {
      const Answer a = *self->answers_[n];
      self->service_->later(a.after, [self, a] {
        std::lock_guard lock(self->mutex_);
        if (!self->open_) return;
        // To a caller that may have given up long ago, as GNOME Shell answers.
        g_dbus_method_invocation_return_value(
            self->open_, g_variant_new("(u@a{sv})", a.code,
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        g_object_unref(self->open_);
        self->open_ = nullptr;
      });
    }
  }

  std::vector<std::optional<Answer>> answers_;
  std::mutex mutex_;
  GDBusMethodInvocation* open_ = nullptr;
  int shown_ = 0;
  GDBusNodeInfo* info_ = nullptr;
  std::optional<PortalThread> service_;
};

// The portal front end as 1.16 handles a Screenshot request, each on a worker thread: a quiet
// one without the permission stored "yes" is refused when it is stored "no", else asked of the
// dialog; a dialog that answers in time has its answer stored (when none was) and the request
// answered, a call that fails or times out leaves the request unanswered for good. An
// interactive request stands for the screenshot dialog, which the user answers at once.
class GnomePortal {
 public:
  GnomePortal(const std::string& address, fs::path picture, fs::path folder,
              std::chrono::milliseconds call_limit = kCallLimit)
      : picture_(std::move(picture)), folder_(std::move(folder)), call_limit_(call_limit) {
    info_ = g_dbus_node_info_new_for_xml(R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
</node>)",
                                         nullptr);
    service_.emplace(address, [this](GDBusConnection* bus) {
      bus_ = bus;
      static const GDBusInterfaceVTable vtable{&GnomePortal::on_screenshot, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                        info_->interfaces[0], &vtable, this, nullptr, nullptr);
    });
  }
  ~GnomePortal() {
    for (auto& t : workers_) t.join();
    service_.reset();
    g_dbus_node_info_unref(info_);
  }
  // Whether each request was interactive, in order.
  std::vector<bool> requests() {
    std::lock_guard lock(mutex_);
    return interactive_;
  }
  // The user closes the screenshot window rather than take a picture.
  void close_screenshot_window() {
    std::lock_guard lock(mutex_);
    close_window_ = true;
  }

  // Another program's request, whose dialog the portal asks for now.
  void ask_for_another_program() {
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this] {
      ask_dialog("/org/freedesktop/portal/desktop/request/1_999/other", "org.example.Other");
    });
  }

 private:
  struct Handle {
    GnomePortal* self;
    std::string path;
  };

  static void on_screenshot(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                            const gchar*, GVariant* params, GDBusMethodInvocation* invocation,
                            gpointer data) {
    auto* self = static_cast<GnomePortal*>(data);
    Variant options(g_variant_get_child_value(params, 1));
    gboolean interactive = FALSE;
    const gchar* token = "t";
    g_variant_lookup(options.get(), "interactive", "b", &interactive);
    g_variant_lookup(options.get(), "handle_token", "&s", &token);
    const std::string path = test::portal_object_path(sender, "request", token);
    static const GDBusInterfaceVTable closing{&GnomePortal::on_close, nullptr, nullptr, {}};
    g_dbus_connection_register_object(
        bus, path.c_str(), self->info_->interfaces[1], &closing, new Handle{self, path},
        [](gpointer p) { delete static_cast<Handle*>(p); }, nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    std::lock_guard lock(self->mutex_);
    self->interactive_.push_back(interactive);
    self->workers_.emplace_back([self, sender = std::string(sender), path, interactive] {
      self->handle(sender, path, interactive);
    });
  }

  static void on_close(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* h = static_cast<Handle*>(data);
    {
      std::lock_guard lock(h->self->mutex_);
      h->self->closed_.push_back(h->path);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // What the permission store holds for the program ("" is every program without an id).
  std::string stored() {
    Variant entry(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.impl.portal.PermissionStore",
        "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "Lookup",
        g_variant_new("(ss)", "screenshot", "screenshot"), G_VARIANT_TYPE("(a{sas}v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!entry) return "";
    Variant apps(g_variant_get_child_value(entry.get(), 0));
    const gchar** answer = nullptr;
    if (!g_variant_lookup(apps.get(), "", "^a&s", &answer) || !answer) return "";
    std::string out = answer[0] ? answer[0] : "";
    g_free(answer);
    return out;
  }

  // The dialog's answer, or nothing when the call failed or timed out.
  std::optional<guint32> ask_dialog(const std::string& handle, const std::string& app) {
    Variant reply(g_dbus_connection_call_sync(
        bus_, "org.gnome.Shell.Portal", "/org/freedesktop/portal/desktop",
        "org.freedesktop.impl.portal.Access", "AccessDialog",
        g_variant_new("(osssss@a{sv})", handle.c_str(), app.c_str(), "",
                      "Allow Applications to Take Screenshots?",
                      "An application wants to be able to take screenshots at any time.",
                      "This permission can be changed at any time from the privacy settings.",
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        G_VARIANT_TYPE("(ua{sv})"), G_DBUS_CALL_FLAGS_NONE, int(call_limit_.count()), nullptr,
        nullptr));
    if (!reply) return std::nullopt;
    guint32 code = 2;
    g_variant_get(reply.get(), "(ua{sv})", &code, nullptr);
    return code;
  }

  void handle(const std::string& sender, const std::string& path, bool interactive) {
    if (!interactive) {
      const std::string permission = stored();
      if (permission == "no") return respond(sender, path, 2);
      if (permission != "yes") {
        auto code = ask_dialog(path, "");
        if (!code) return;  // "Failed to show access dialog": never answered
        if (permission.empty()) {
          const gchar* answer[] = {*code == 0 ? "yes" : "no", nullptr};
          Variant set(g_dbus_connection_call_sync(
              bus_, "org.freedesktop.impl.portal.PermissionStore",
              "/org/freedesktop/impl/portal/PermissionStore",
              "org.freedesktop.impl.portal.PermissionStore", "SetPermission",
              g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "", answer), nullptr,
              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        }
        if (*code != 0) return respond(sender, path, 2);
      }
    }
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      closed = interactive && close_window_;
    }
    respond(sender, path, closed ? 1 : 0);
  }

  void respond(const std::string& sender, const std::string& path, guint32 code) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    {
      std::lock_guard lock(mutex_);
      // A closed request gets no answer.
      if (std::find(closed_.begin(), closed_.end(), path) != closed_.end()) return;
      if (code == 0) {
        const fs::path file = folder_ / ("Screenshot-" + std::to_string(++saved_) + ".png");
        fs::copy_file(picture_, file);
        g_variant_builder_add(&results, "{sv}", "uri",
                              g_variant_new_string(("file://" + file.string()).c_str()));
      }
    }
    g_dbus_connection_emit_signal(bus_, sender.c_str(), path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", code, &results), nullptr);
  }

  fs::path picture_, folder_;
  const std::chrono::milliseconds call_limit_;
  std::mutex mutex_;
  std::vector<bool> interactive_;
  bool close_window_ = false;
  std::vector<std::string> closed_;
  std::vector<std::thread> workers_;
  int saved_ = 0;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::optional<PortalThread> service_;
};

// A Wayland session on a private bus with the real permission store; the desktop's screenshot a
// 200 x 100 picture, dark with a light quarter.
struct GnomeSession : ::testing::Test {
  void SetUp() override {
    env.set("WAYLAND_DISPLAY", "wayland-test");
    env.unset("DISPLAY");
    ScreenCapture p = test::solid(200, 100, 0x102030);
    test::fill_rect(p, 100, 50, 100, 50, 0xa0b0c0);
    auto png = encode_png(p);
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    fs::create_directory(pictures);
    store.emplace(std::vector<std::string>{"/usr/libexec/xdg-permission-store", "--replace"},
                  dir.path() / "store.log",
                  std::map<std::string, std::optional<std::string>>{
                      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                      {"XDG_DATA_HOME", (dir.path() / "data").string()}});
    BusConnection c = connect_bus(bus.address());
    ASSERT_NE(c, nullptr);
    const auto deadline = Clock::now() + 30s;
    while (!owned(c.get(), "org.freedesktop.impl.portal.PermissionStore")) {
      ASSERT_LT(Clock::now(), deadline) << paths::read_file(dir.path() / "store.log").value_or("");
      std::this_thread::sleep_for(20ms);
    }
  }

  static bool owned(GDBusConnection* c, const char* name) {
    Variant r(g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner",
                                          g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    gboolean has = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &has);
    return has;
  }

  // The permission stored for programs without an id; empty when none.
  std::string stored() {
    BusConnection c = connect_bus(bus.address());
    Variant entry(g_dbus_connection_call_sync(
        c.get(), "org.freedesktop.impl.portal.PermissionStore",
        "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "Lookup",
        g_variant_new("(ss)", "screenshot", "screenshot"), G_VARIANT_TYPE("(a{sas}v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    std::string out;
    if (entry) {
      Variant apps(g_variant_get_child_value(entry.get(), 0));
      const gchar** answer = nullptr;
      if (g_variant_lookup(apps.get(), "", "^a&s", &answer) && answer && answer[0]) out = answer[0];
      g_free(answer);
    }
    return out;
  }

  // Forgets the stored answer.
  void forget() {
    BusConnection c = connect_bus(bus.address());
    Variant gone(
        g_dbus_connection_call_sync(c.get(), "org.freedesktop.impl.portal.PermissionStore",
                                    "/org/freedesktop/impl/portal/PermissionStore",
                                    "org.freedesktop.impl.portal.PermissionStore", "Delete",
                                    g_variant_new("(ss)", "screenshot", "screenshot"), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  }

  bool nothing_saved() { return fs::is_empty(pictures); }

  test::TempDir dir;
  test::PrivateBus bus;
  test::ScopedEnv env;
  std::optional<test::ChildProcess> store;
  fs::path picture = dir.path() / "shot.png";
  fs::path pictures = dir.path() / "Pictures";
};

TEST_F(GnomeSession, TheUsersAnswerCountsWhenTheDialogStaysPastThePortalsTimeOut) {
  using A = ShellDialog::Answer;
  struct Case {
    const char* name;
    std::vector<std::optional<A>> answers;  // each dialog's, from its opening
    std::vector<bool> asked;                // interactive, per request
    int dialogs;                            // shown
    std::string stored;                     // the permission store's answer afterwards
  };
  const Case cases[] = {
      {"allowed in time", {A{100ms, 0}}, {false}, 1, "yes"},
      // The portal has long given up on its call: the answer is kept all the same, and the
      // request made again is answered without another dialog.
      {"allowed after the portal gave up", {A{2000ms, 0}}, {false, false}, 1, "yes"},
      // Past the limit of the quiet requests, while the dialog is still up.
      {"allowed once the limit has passed", {A{4000ms, 0}}, {false, false}, 1, "yes"},
      // Denied: the screenshot dialog asks, as after a timely Deny.
      {"denied after the portal gave up", {A{2000ms, 2}}, {false, true}, 1, "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellDialog shell(bus.address(), c.answers);
    {
      GnomePortal portal(bus.address(), picture, pictures);
      std::vector<bool> notices;
      auto got =
          capture_portal_screenshot([&](bool asking) { notices.push_back(asking); }, kTimings);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(test::pixel_at(*got, 150, 75), 0xa0b0c0u);
      EXPECT_EQ(portal.requests(), c.asked);
      EXPECT_EQ(shell.shown(), c.dialogs);
      EXPECT_EQ(stored(), c.stored);
      if (!notices.empty()) {
        EXPECT_EQ(notices, (std::vector<bool>{true, false}));
      }
      EXPECT_TRUE(nothing_saved());
    }
    // The next solve of the day: the answer holds.
    {
      GnomePortal next(bus.address(), picture, pictures);
      ASSERT_TRUE(capture_portal_screenshot({}, kTimings).has_value());
      const std::vector<bool> then =
          c.stored == "yes" ? std::vector<bool>{false} : std::vector<bool>{false, true};
      EXPECT_EQ(next.requests(), then);
      EXPECT_EQ(shell.shown(), c.dialogs);
    }
    forget();
  }
}

// After a Deny, GNOME opens its screenshot window at every solve. Closing it says how to be asked
// for the permission again, and the command it names, run as the user would, does that.
TEST_F(GnomeSession, ClosingTheScreenshotWindowAfterADenySaysHowToBeAskedAgain) {
  using A = ShellDialog::Answer;
  ShellDialog shell(bus.address(), {A{100ms, 2}, A{100ms, 0}});
  {
    GnomePortal portal(bus.address(), picture, pictures);
    portal.close_screenshot_window();
    auto got = capture_portal_screenshot({}, kTimings);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(portal.requests(), (std::vector<bool>{false, true}));
    EXPECT_EQ(stored(), "no");
    const std::string said = got.error().display();
    const auto at = said.find("gdbus call");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(std::system(("DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' " + said.substr(at) +
                           " >/dev/null")
                              .c_str()),
              0);
    EXPECT_EQ(stored(), "");
  }
  GnomePortal portal(bus.address(), picture, pictures);
  auto got = capture_portal_screenshot({}, kTimings);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(portal.requests(), std::vector<bool>{false});
  EXPECT_EQ(shell.shown(), 2);
  EXPECT_EQ(stored(), "yes");
}

// Another program's dialog is up when the solve starts: the dialog refuses the portal's call for
// this one, which the portal then never answers. It is asked again as soon as that dialog has
// gone, and the user's answer to the dialog shown then counts, late as it comes.
TEST_F(GnomeSession, ADialogAlreadyUpIsWaitedForThenTheProgramsOwnIsAnswered) {
  using A = ShellDialog::Answer;
  ShellDialog shell(bus.address(), {A{1500ms, 2}, A{2000ms, 0}});
  GnomePortal portal(bus.address(), picture, pictures);
  portal.ask_for_another_program();
  const auto deadline = Clock::now() + 10s;
  while (shell.shown() < 1) {
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  auto got = capture_portal_screenshot({}, kTimings);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(shell.shown(), 2);
  // All quiet: asked again (the first refused while the other dialog was up), and once more
  // after the late Allow was kept.
  const auto asked = portal.requests();
  EXPECT_GE(asked.size(), 3u);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), true), 0);
  EXPECT_EQ(stored(), "yes");
}

// A solve through the program's command (from the button or a hotkey, which showed the overlay):
// the overlay leaves the screen for the capture and comes back while the desktop asks, to say so
// below the desktop's dialog (not kept above until the desktop has its answer); where it was is
// painted over in the desktop's picture. The timings are the program's own: the user answers
// after the program has said the desktop asks.
TEST_F(GnomeSession, TheOverlayComesBackWhileTheDesktopAsksAndIsPaintedOverInThePicture) {
  ShellDialog shell(bus.address(), {ShellDialog::Answer{4000ms, 0}});
  GnomePortal portal(bus.address(), picture, pictures, 30s);
  test::Harness h;
  test::FakeShell::State overlay;
  overlay.keep_above = true;
  overlay.position = {110, 60};
  overlay.size = {40, 20};
  h.shell().add("overlay", overlay);
  test::FakeShell::State main;
  main.visible = false;
  h.shell().add("main", main);
  h.shell().clear_log();

  auto png = h.call("solve_screen_png");
  ASSERT_TRUE(png.has_value()) << png.error();
  std::vector<std::uint8_t> bytes, rgb;
  int width = 0, height = 0;
  ASSERT_TRUE(test::decode_base64(json::Json::parse(*png).get<std::string>(), bytes));
  ASSERT_TRUE(test::decode_png(bytes, width, height, rgb));
  ASSERT_EQ(width, 200);
  const auto at = [&](int x, int y) {
    const auto* p = &rgb[(std::size_t(y) * width + x) * 3];
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  };
  EXPECT_EQ(at(105, 55), 0xa0b0c0u);  // the light quarter
  EXPECT_EQ(at(110, 60), 0x000000u);  // the overlay, painted with the picture's dark ground
  EXPECT_EQ(at(149, 79), 0x000000u);
  EXPECT_EQ(at(150, 80), 0xa0b0c0u);

  std::vector<bool> said;
  for (const auto& e : h.events().events())
    if (e.name == "screenshot-dialog") said.push_back(e.payload == "true");
  EXPECT_EQ(said, (std::vector<bool>{true, false}));
  std::vector<test::WindowOp> ops;
  for (const auto& op : h.shell().log())
    if (op.label == "overlay") ops.push_back(op);
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(std::vector<test::WindowOp>(ops.begin(), ops.begin() + 4),
            (std::vector<test::WindowOp>{{"overlay", "hide", ""},
                                         {"overlay", "set_always_on_top", "false"},
                                         {"overlay", "show", ""},
                                         {"overlay", "set_always_on_top", "true"}}));
  EXPECT_TRUE(h.shell().state("overlay")->visible);
  EXPECT_TRUE(h.shell().state("overlay")->keep_above);
}

// The user hides the overlay the capture brought back while the desktop asks (its toggle, as a
// hotkey or the tray): once the capture has its picture the overlay stays hidden. (The capture's
// end showed the overlay it had taken away whatever happened meanwhile: an overlay the user had
// hidden after a solve or a snap began came back.)
TEST_F(GnomeSession, AnOverlayTheUserHidDuringACaptureStaysHiddenAfterIt) {
  ShellDialog shell(bus.address(), {ShellDialog::Answer{4000ms, 0}});
  GnomePortal portal(bus.address(), picture, pictures, 30s);
  test::Harness h;
  h.shell().add("overlay", {});
  app::captures_follow_the_overlay(h.app());

  std::expected<std::string, std::string> png;
  std::jthread solve([&] { png = h.call("solve_screen_png"); });
  ASSERT_TRUE(h.events().wait_for("screenshot-dialog", 10s));
  // Back to say the desktop asks, just after the page heard it.
  const auto deadline = Clock::now() + 10s;
  while (!h.shell().state("overlay")->visible) {
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(app::toggle_overlay(h.app()));
  solve.join();
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_FALSE(h.shell().state("overlay")->visible);
}

}  // namespace
}  // namespace tolm::solve

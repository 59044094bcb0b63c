// Screen capture in a Wayland session against a scripted screenshot portal on a private D-Bus:
// the quiet request first, the desktop's dialog only after a refusal, and the errors of a
// cancelled, refused or missing portal.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "solve/capture.h"
#include "solve/screen_text.h"
#include "tests/support/child_process.h"
#include "tests/support/screen/screen_fixture.h"
#include "tests/support/temp_dir.h"

namespace tolm::solve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)";

// org.freedesktop.portal.Desktop on its own bus, answering each Screenshot request with the next
// scripted response code (0 with the picture's URI) and recording whether it was interactive.
class FakePortal {
 public:
  FakePortal(const std::string& address, std::string uri, std::deque<guint32> codes)
      : uri_(std::move(uri)), codes_(std::move(codes)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex m;
    std::condition_variable ready;
    bool owned = false;
    thread_ = std::thread([&, address] {
      g_main_context_push_thread_default(ctx_);
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                        info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      {
        std::lock_guard lock(m);
        owned = true;
      }
      ready.notify_one();
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock lock(m);
    ready.wait(lock, [&] { return owned; });
  }
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  std::vector<bool> interactive() {
    std::lock_guard lock(mutex_);
    return interactive_;
  }

 private:
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                      const gchar*, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    GVariant* options = g_variant_get_child_value(params, 1);
    gboolean interactive = FALSE;
    const gchar* token = "t";
    g_variant_lookup(options, "interactive", "b", &interactive);
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string name = sender + 1;
    for (char& c : name)
      if (c == '.') c = '_';
    const std::string path = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
    g_variant_unref(options);
    guint32 code = 2;
    {
      std::lock_guard lock(self->mutex_);
      self->interactive_.push_back(interactive);
      if (!self->codes_.empty()) {
        code = self->codes_.front();
        self->codes_.pop_front();
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (code == 0)
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(self->uri_.c_str()));
    g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", code, &results), nullptr);
  }

  std::string uri_;
  std::deque<guint32> codes_;
  std::mutex mutex_;
  std::vector<bool> interactive_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
};

// A private session bus, named in DBUS_SESSION_BUS_ADDRESS while the object lives, in a Wayland
// session without an X server.
struct PortalSession : ::testing::Test {
  void SetUp() override {
    address = "unix:path=" + (dir.path() / "bus").string();
    daemon.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address},
        dir.path() / "daemon.log");
    for (int i = 0; i < 200 && !fs::exists(dir.path() / "bus"); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(dir.path() / "bus"));
    env.set("DBUS_SESSION_BUS_ADDRESS", address);
    env.set("WAYLAND_DISPLAY", "wayland-test");
    env.unset("DISPLAY");
  }

  // The desktop's screenshot: quarters of four colours, 200 x 100, as a PNG file.
  std::string picture_uri() {
    ScreenCapture p = test::solid(200, 100, 0x102030);
    test::fill_rect(p, 100, 50, 100, 50, 0xa0b0c0);
    auto png = encode_png(p);
    const fs::path file = dir.path() / "shot.png";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    return "file://" + file.string();
  }

  test::TempDir dir;
  test::ScopedEnv env;
  std::string address;
  std::optional<test::ChildProcess> daemon;
};

TEST_F(PortalSession, AsksQuietlyThenThroughTheDialogAndSaysWhyItGotNothing) {
  const ScreenFrame frame{0, 0, {0, 0, 200, 100}};
  struct Case {
    const char* name;
    std::deque<guint32> codes;
    std::vector<bool> asked;  // interactive, per request
    std::string error;        // empty: the picture
  };
  const Case cases[] = {
      {"quiet answer", {0}, {false}, ""},
      {"refused quietly, granted in the dialog", {2, 0}, {false, true}, ""},
      {"cancelled by the user", {1}, {false}, std::string(kPortalCancelled)},
      {"refused both ways", {2, 2}, {false, true}, std::string(kPortalRefused)},
  };
  const std::string uri = picture_uri();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal(address, uri, c.codes);
    auto got = capture_screen_region(Region{100, 50, 100, 50}, frame);
    EXPECT_EQ(portal.interactive(), c.asked);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->width, 100u);
    EXPECT_EQ(got->height, 50u);
    EXPECT_EQ(test::pixel_at(*got, 0, 0), 0xa0b0c0u);
  }
}

TEST_F(PortalSession, ABusWithoutThePortalSaysSo) {
  EXPECT_EQ(
      capture_screen_region(std::nullopt, ScreenFrame{0, 0, {0, 0, 200, 100}}).error().display(),
      kNoPortal);
}

}  // namespace
}  // namespace tolm::solve

// Screen capture in a Wayland session against a scripted screenshot portal on a private D-Bus:
// the quiet request first, the desktop's dialog only after a refusal; a permission dialog that
// the portal drops unanswered is asked again, a dialog is waited for as long as it is open and
// announced while it is; the errors of a cancelled, refused, silent, vanished or missing portal;
// and the picture file the portal hands over never stays on disk.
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
#include "tests/support/portal/fake_portal.h"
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
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>)";

// How the scripted desktop answers one request: with `code` (0 with a picture) after `delay`,
// never (a dialog the portal dropped), or by leaving the bus.
struct Step {
  enum Kind { Answer, Never, Vanish } kind = Answer;
  guint32 code = 0;
  std::chrono::milliseconds delay{0};
};
Step answer(guint32 code, std::chrono::milliseconds delay = 0ms) {
  return {Step::Answer, code, delay};
}
Step never() {
  return {Step::Never, 0, 0ms};
}
Step vanish() {
  return {Step::Vanish, 0, 0ms};
}

// org.freedesktop.portal.Desktop on its own bus. Each Screenshot request takes the next step;
// a picture is a fresh copy of `picture` in `folder`, handed over as a file: URI (or `uri` when
// set). Records whether each request was interactive and which requests were closed.
class FakePortal {
 public:
  FakePortal(const std::string& address, fs::path picture, fs::path folder, std::deque<Step> steps,
             std::string uri = "")
      : picture_(std::move(picture)),
        folder_(std::move(folder)),
        uri_(std::move(uri)),
        steps_(std::move(steps)) {
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    thread_.emplace(address, [this](GDBusConnection* bus) {
      static const GDBusInterfaceVTable screenshot{&FakePortal::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                        info_->interfaces[0], &screenshot, this, nullptr, nullptr);
    });
  }
  ~FakePortal() {
    thread_.reset();
    g_dbus_node_info_unref(info_);
  }
  std::vector<bool> interactive() {
    std::lock_guard lock(mutex_);
    return interactive_;
  }
  int closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  struct Reply {
    FakePortal* self;
    GDBusConnection* bus;
    std::string sender, path;
    guint32 code;
  };

  static void respond(Reply* r) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (r->code == 0) {
      std::string uri;
      {
        std::lock_guard lock(r->self->mutex_);
        uri = r->self->uri_;
        if (uri.empty()) {
          const fs::path file =
              r->self->folder_ / ("Screenshot-" + std::to_string(++r->self->saved_) + ".png");
          fs::copy_file(r->self->picture_, file);
          uri = "file://" + file.string();
        }
      }
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri.c_str()));
    }
    g_dbus_connection_emit_signal(r->bus, r->sender.c_str(), r->path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", r->code, &results), nullptr);
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                      const gchar*, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    GVariant* options = g_variant_get_child_value(params, 1);
    gboolean interactive = FALSE;
    const gchar* token = "t";
    g_variant_lookup(options, "interactive", "b", &interactive);
    g_variant_lookup(options, "handle_token", "&s", &token);
    const std::string path = test::portal_object_path(sender, "request", token);
    g_variant_unref(options);
    Step step = answer(2);
    {
      std::lock_guard lock(self->mutex_);
      self->interactive_.push_back(interactive);
      if (!self->steps_.empty()) {
        step = self->steps_.front();
        self->steps_.pop_front();
      }
    }
    // The request object, which the caller may close.
    static const GDBusInterfaceVTable request{&FakePortal::on_close, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, path.c_str(), self->info_->interfaces[1], &request, self,
                                      nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    if (step.kind == Step::Never) return;
    if (step.kind == Step::Vanish) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      return;
    }
    auto* reply = new Reply{self, bus, sender, path, step.code};
    GSource* timer = g_timeout_source_new(guint(step.delay.count()));
    g_source_set_callback(
        timer,
        [](gpointer p) -> gboolean {
          respond(static_cast<Reply*>(p));
          return G_SOURCE_REMOVE;
        },
        reply, [](gpointer p) { delete static_cast<Reply*>(p); });
    g_source_attach(timer, self->thread_->context());
    g_source_unref(timer);
  }

  static void on_close(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    {
      std::lock_guard lock(self->mutex_);
      ++self->closed_;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  fs::path picture_, folder_;
  std::string uri_;
  std::deque<Step> steps_;
  std::mutex mutex_;
  std::vector<bool> interactive_;
  int closed_ = 0;
  int saved_ = 0;
  GDBusNodeInfo* info_ = nullptr;
  std::optional<test::PortalThread> thread_;
};

// Quick limits, so that a dropped dialog and the end of waiting come within the test's time.
constexpr PortalTimings kTimings{
    .asking_after = 300ms, .ask_again_after = 1200ms, .permission_limit = 3000ms};

// A Wayland session without an X server, on a private session bus; the desktop's screenshot,
// quarters of four colours, 200 x 100.
struct PortalSession : ::testing::Test {
  void SetUp() override {
    address = bus.address();
    env.set("WAYLAND_DISPLAY", "wayland-test");
    env.unset("DISPLAY");
    ScreenCapture p = test::solid(200, 100, 0x102030);
    test::fill_rect(p, 100, 50, 100, 50, 0xa0b0c0);
    auto png = encode_png(p);
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    fs::create_directory(pictures);
  }

  std::vector<fs::path> saved() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(pictures)) out.push_back(e.path());
    return out;
  }

  test::TempDir dir;
  test::PrivateBus bus;
  test::ScopedEnv env;
  std::string address;
  fs::path picture = dir.path() / "shot.png";
  fs::path pictures = dir.path() / "Pictures";
};

TEST_F(PortalSession, AsksQuietlyThenThroughTheDialogAsLongAsItIsOpen) {
  struct Case {
    const char* name;
    std::deque<Step> steps;
    std::vector<bool> asked;  // interactive, per request
    int closed;               // requests closed unanswered
    bool announced;           // the desktop was seen asking
    std::string error;        // empty: the picture
  };
  const Case cases[] = {
      {"quiet answer", {answer(0)}, {false}, 0, false, ""},
      {"refused quietly, granted in the dialog",
       {answer(2), answer(0)},
       {false, true},
       0,
       true,
       ""},
      {"permission granted after a while", {answer(0, 800ms)}, {false}, 0, true, ""},
      // The portal drops its permission dialog unanswered: it is asked for again, and the
      // user's answer to the second one counts.
      {"permission dialog dropped, then granted",
       {never(), answer(0, 500ms)},
       {false, false},
       1,
       true,
       ""},
      // The screenshot dialog is waited for past the limit of the quiet requests.
      {"screenshot dialog answered late",
       {answer(2), answer(0, 3500ms)},
       {false, true},
       0,
       true,
       ""},
      {"cancelled by the user", {answer(1)}, {false}, 0, false, std::string(kPortalCancelled)},
      {"refused both ways",
       {answer(2), answer(2)},
       {false, true},
       0,
       true,
       std::string(kPortalRefused)},
      {"never answered",
       {never(), never(), never(), never()},
       {false, false, false},
       3,
       true,
       std::string(kPortalSilent)},
      {"the portal leaves during the dialog",
       {answer(2), vanish()},
       {false, true},
       0,
       true,
       std::string(kPortalGone)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal(address, picture, pictures, c.steps);
    std::vector<bool> notices;
    auto got = capture_portal_screenshot([&](bool asking) { notices.push_back(asking); }, kTimings);
    EXPECT_EQ(portal.interactive(), c.asked);
    EXPECT_EQ(portal.closed(), c.closed);
    // Announced once, and taken back once the answer is in; a quick answer may be announced on
    // a busy machine, so only the slow ones are held to it.
    if (c.announced || !notices.empty()) {
      EXPECT_EQ(notices, (std::vector<bool>{true, false}));
    }
    EXPECT_TRUE(saved().empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->width, 200u);
    EXPECT_EQ(test::pixel_at(*got, 150, 75), 0xa0b0c0u);
  }
}

TEST_F(PortalSession, ARegionIsCutFromThePictureAndTheProgramsWindowsArePaintedOver) {
  FakePortal portal(address, picture, pictures, {answer(0)});
  // One of the program's windows covers the top-right corner of the region; the picture is
  // mostly dark, so it is painted black.
  const ScreenFrame frame{0, 0, {0, 0, 200, 100}, {{180, 40, 50, 20}}};
  auto got = capture_screen_region(Region{100, 50, 100, 50}, frame);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->width, 100u);
  EXPECT_EQ(got->height, 50u);
  EXPECT_EQ(test::pixel_at(*got, 0, 0), 0xa0b0c0u);
  EXPECT_EQ(test::pixel_at(*got, 79, 9), 0xa0b0c0u);
  EXPECT_EQ(test::pixel_at(*got, 80, 0), 0x000000u);
  EXPECT_EQ(test::pixel_at(*got, 99, 9), 0x000000u);
  EXPECT_EQ(test::pixel_at(*got, 99, 10), 0xa0b0c0u);
  EXPECT_TRUE(saved().empty());
}

// Only the file the portal wrote is removed: a link in its place is neither followed nor taken
// away with what it points to.
TEST_F(PortalSession, APictureBehindALinkIsNeitherReadNorRemoved) {
  const fs::path kept = dir.path() / "kept.png";
  fs::copy_file(picture, kept);
  const fs::path link = pictures / "Screenshot.png";
  fs::create_symlink(kept, link);
  FakePortal portal(address, picture, pictures, {answer(0)}, "file://" + link.string());
  auto got = capture_portal_screenshot({}, kTimings);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().display().starts_with("ocr: could not read the screenshot"))
      << got.error();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(PortalSession, ABusWithoutThePortalSaysSo) {
  EXPECT_EQ(
      capture_screen_region(std::nullopt, ScreenFrame{0, 0, {0, 0, 200, 100}}).error().display(),
      kNoPortal);
}

}  // namespace
}  // namespace tolm::solve

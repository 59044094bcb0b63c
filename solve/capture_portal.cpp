#include <fmt/format.h>
#include <gio/gio.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "solve/capture.h"

namespace tolm::solve {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// Without a dialog the desktop answers at once; with one, the user has this long to choose.
constexpr auto kQuietLimit = std::chrono::seconds(30);
constexpr auto kDialogLimit = std::chrono::minutes(5);

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct CharsFree {
  void operator()(gchar* s) const { g_free(s); }
};
using Error = std::unique_ptr<GError, ErrorFree>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A main context of this thread's own, for the portal's Response signal.
class ThreadContext {
 public:
  ThreadContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_.get()); }
  ~ThreadContext() { g_main_context_pop_thread_default(ctx_.get()); }
  GMainContext* get() const { return ctx_.get(); }

 private:
  std::unique_ptr<GMainContext, ContextUnref> ctx_;
};

struct Answer {
  bool done = false;
  guint32 code = 2;
  Variant results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (answer->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &answer->code, &results);
  answer->results.reset(results);
  answer->done = true;
}

// The Response signal of one request, subscribed before the request is made so that an answer
// sent at once is not missed.
class Subscription {
 public:
  Subscription(GDBusConnection* bus, const std::string& path, Answer* answer)
      : bus_(bus),
        id_(g_dbus_connection_signal_subscribe(
            bus, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, answer, nullptr)) {}
  ~Subscription() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  GDBusConnection* bus_;
  guint id_;
};

std::string request_token() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("tolm_{:08x}_{}", g_random_int(), counter.fetch_add(1));
}

// The request object the portal makes for `token`: its sender name without the colon, dots as
// underscores.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

bool no_such_portal(const GError* error) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  std::unique_ptr<gchar, CharsFree> name(g_dbus_error_get_remote_error(error));
  const std::string n = name ? name.get() : "";
  return n == "org.freedesktop.DBus.Error.UnknownMethod" ||
         n == "org.freedesktop.DBus.Error.UnknownInterface" ||
         n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         n == "org.freedesktop.DBus.Error.UnknownObject";
}

// One Screenshot request; the URI of the picture, or the error. `refused` is set when the
// desktop declined (rather than the user cancelling).
Result<std::string> screenshot_uri(GDBusConnection* bus, bool interactive, bool& refused) {
  ThreadContext ctx;
  const std::string token = request_token();
  std::string path = request_path(bus, token);
  Answer answer;
  auto subscription = std::make_unique<Subscription>(bus, path, &answer);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.portal.Screenshot", "Screenshot",
      g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      int(std::chrono::milliseconds(kQuietLimit).count()), nullptr, &raw));
  Error error(raw);
  if (error) {
    if (no_such_portal(error.get())) return fail(std::string(kNoPortal));
    return fail(fmt::format("ocr: the screenshot portal failed: {}", error->message));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  // Portals older than the handle token answer on a path of their own choosing.
  if (path != handle) {
    path = handle;
    subscription = std::make_unique<Subscription>(bus, path, &answer);
  }

  const auto limit = interactive ? std::chrono::milliseconds(kDialogLimit)
                                 : std::chrono::milliseconds(kQuietLimit);
  bool timed_out = false;
  GSource* timer = g_timeout_source_new(guint(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer, ctx.get());
  while (!answer.done && !timed_out) g_main_context_iteration(ctx.get(), TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);

  if (!answer.done) {
    // Takes a dialog that nobody answered off the screen.
    Variant closed(g_dbus_connection_call_sync(
        bus, kPortalName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    return fail("ocr: the desktop's screenshot portal did not answer");
  }
  if (answer.code == 1) return fail(std::string(kPortalCancelled));
  if (answer.code != 0) {
    refused = true;
    return fail(std::string(kPortalRefused));
  }
  const gchar* uri = nullptr;
  if (!answer.results || !g_variant_lookup(answer.results.get(), "uri", "&s", &uri))
    return fail("ocr: the screenshot portal answered without a picture");
  return std::string(uri);
}

Result<ScreenCapture> read_png(const std::string& uri) {
  GError* raw = nullptr;
  std::unique_ptr<gchar, CharsFree> file(g_filename_from_uri(uri.c_str(), nullptr, &raw));
  Error error(raw);
  if (!file) return fail(fmt::format("ocr: the screenshot is not a file: {}", uri));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.get()))
    return fail(fmt::format("ocr: could not read the screenshot: {}", image.message));
  image.format = PNG_FORMAT_BGRA;
  ScreenCapture out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail(fmt::format("ocr: could not read the screenshot: {}", message));
  }
  return out;
}

}  // namespace

Result<ScreenCapture> capture_portal_screenshot() {
  // A connection of our own, closed afterwards: the shared one ends the process when the bus goes.
  GError* raw = nullptr;
  std::unique_ptr<gchar, CharsFree> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GDBusConnection, ObjectUnref> bus;
  if (address)
    bus.reset(g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
  Error error(raw);
  if (!bus)
    return fail(fmt::format("ocr: no session bus for the screenshot portal: {}",
                            error ? error->message : "unknown error"));
  bool refused = false;
  auto uri = screenshot_uri(bus.get(), false, refused);
  // Desktops that take no picture without asking answer the quiet request with a refusal.
  if (!uri && refused) uri = screenshot_uri(bus.get(), true, refused);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!uri) return std::unexpected(std::move(uri.error()));
  return read_png(*uri);
}

}  // namespace tolm::solve

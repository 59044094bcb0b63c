#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/desktop.h"
#include "solve/capture.h"
#include "solve/portal_access.h"

namespace tolm::solve {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// The call that makes a request answers at once; only the request's answer may take long.
constexpr auto kCallLimit = std::chrono::seconds(30);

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

// A main context of this thread's own, for the portal's signals.
class ThreadContext {
 public:
  ThreadContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_.get()); }
  ~ThreadContext() { g_main_context_pop_thread_default(ctx_.get()); }
  GMainContext* get() const { return ctx_.get(); }

 private:
  std::unique_ptr<GMainContext, ContextUnref> ctx_;
};

// Runs `ctx` until `done()` holds or `until` passes; whether `done()` holds.
template <class Done>
bool run_until(GMainContext* ctx, Done done, Clock::time_point until) {
  while (!done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    GSource* timer = g_timeout_source_new(guint(std::min<long long>(left, G_MAXUINT)));
    g_source_set_callback(
        timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, ctx);
    g_main_context_iteration(ctx, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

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

// One subscription to a signal, dropped with the object.
class Subscription {
 public:
  Subscription(GDBusConnection* bus, const char* sender, const char* interface, const char* member,
               const char* path, const char* arg0, GDBusSignalCallback callback, gpointer data)
      : bus_(bus),
        id_(g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, arg0,
                                               G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr)) {
  }
  ~Subscription() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  GDBusConnection* bus_;
  guint id_;
};

// Whether the portal left the bus (it ended, or the desktop session did) since the watch began.
class PortalWatch {
 public:
  explicit PortalWatch(GDBusConnection* bus)
      : sub_(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
             "/org/freedesktop/DBus", kPortalName, on_owner, &gone_) {}
  bool gone() const { return gone_; }

 private:
  static void on_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer data) {
    const gchar* owner = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &owner);
    if (owner && *owner == '\0') *static_cast<bool*>(data) = true;
  }
  bool gone_ = false;
  Subscription sub_;
};

bool no_such_portal(const GError* error) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  std::unique_ptr<gchar, CharsFree> name(g_dbus_error_get_remote_error(error));
  const std::string n = name ? name.get() : "";
  return n == "org.freedesktop.DBus.Error.UnknownMethod" ||
         n == "org.freedesktop.DBus.Error.UnknownInterface" ||
         n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         n == "org.freedesktop.DBus.Error.UnknownObject";
}

// One Screenshot request and its answer.
class Request {
 public:
  // Sends the request; its Response signal is subscribed to first, so that an answer sent at
  // once is not missed.
  static Result<std::unique_ptr<Request>> send(GDBusConnection* bus, bool interactive) {
    const std::string token = desktop::portal_token();
    std::unique_ptr<Request> r(new Request(
        bus,
        desktop::portal_object_path(g_dbus_connection_get_unique_name(bus), "request", token)));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
    GError* raw = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, "org.freedesktop.portal.Screenshot", "Screenshot",
        g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        int(std::chrono::milliseconds(kCallLimit).count()), nullptr, &raw));
    Error error(raw);
    if (error) {
      if (no_such_portal(error.get())) return fail(std::string(kNoPortal));
      return fail(fmt::format("ocr: the screenshot portal failed: {}", error->message));
    }
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    // Portals older than the handle token answer on a path of their own choosing.
    if (r->path_ != handle) {
      r->path_ = handle;
      r->subscribe();
    }
    return r;
  }

  const Answer& answer() const { return answer_; }
  const std::string& path() const { return path_; }

  // Takes a dialog that nobody answered off the screen.
  void close() {
    Variant closed(g_dbus_connection_call_sync(
        bus_, kPortalName, path_.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  }

 private:
  Request(GDBusConnection* bus, std::string path) : bus_(bus), path_(std::move(path)) {
    subscribe();
  }
  void subscribe() {
    sub_ =
        std::make_unique<Subscription>(bus_, kPortalName, "org.freedesktop.portal.Request",
                                       "Response", path_.c_str(), nullptr, on_response, &answer_);
  }

  GDBusConnection* bus_;
  std::string path_;
  Answer answer_;
  std::unique_ptr<Subscription> sub_;
};

// Tells the caller once that the desktop asks, and at the end that it has its answer.
class AskingNotice {
 public:
  explicit AskingNotice(const AskingHandler& handler) : handler_(handler) {}
  ~AskingNotice() {
    if (on_ && handler_) handler_(false);
  }
  void on() {
    if (on_) return;
    on_ = true;
    if (handler_) handler_(true);
  }
  bool is_on() const { return on_; }

 private:
  const AskingHandler& handler_;
  bool on_ = false;
};

Result<std::string> answered_uri(const Answer& answer) {
  if (answer.code == 1) return fail(std::string(kPortalCancelled));
  if (answer.code != 0) return fail(std::string(kPortalRefused));
  const gchar* uri = nullptr;
  if (!answer.results || !g_variant_lookup(answer.results.get(), "uri", "&s", &uri))
    return fail("ocr: the screenshot portal answered without a picture");
  return std::string(uri);
}

// The URI of the desktop's picture. Quiet requests first: the desktop answers them at once, or
// first asks the user's permission in a dialog of its own. GNOME's portal gives up on that dialog
// after a while and never answers the request, though the dialog stays up: the user's answer, seen
// on the bus whenever it comes, is kept in the permission store as the portal keeps a timely one,
// and the request made again (then answered without a dialog). A request whose dialog the desktop
// refused because another was up is made again once none is; where no dialog can be seen, one
// left unanswered is made again after a while, so that a dialog the portal dropped comes back.
// Nothing ends the wait while the desktop is seen asking. When the desktop refuses a quiet
// picture, its screenshot dialog asks the user, for as long as it is open.
Result<std::string> screenshot_uri(GDBusConnection* bus, const std::string& address,
                                   const AskingHandler& asking, const PortalTimings& t) {
  using State = AccessDialog::State;
  ThreadContext ctx;
  PortalWatch portal(bus);
  AskingNotice notice(asking);
  const auto watch = AccessWatch::start(address, bus, ctx.get());
  const auto started = Clock::now();
  auto give_up = started + t.permission_limit;
  bool quiet = true;
  while (quiet) {
    auto request = TRY(Request::send(bus, false));
    const Answer& answer = request->answer();
    const auto sent = Clock::now();
    std::uint64_t changes = watch ? watch->changes() : 0;
    while (true) {
      if (watch) watch->follow_answers();
      if (portal.gone()) return fail(std::string(kPortalGone));
      if (answer.done) {
        if (answer.code != 2) return answered_uri(answer);
        // 2: the desktop takes no quiet picture (for this program, or at all).
        quiet = false;
        break;
      }
      const auto now = Clock::now();
      const AccessDialog dialog = watch ? watch->dialog(request->path()) : AccessDialog{};
      if (dialog.state == State::Answered &&
          dialog.answered - dialog.asked >= t.dialog_call_limit) {
        // Answered after the portal gave up on its dialog: the portal drops the answer.
        (void)keep_screenshot_answer(bus, dialog.app_id, dialog.code == 0);
        request->close();
        quiet = dialog.code == 0;
        break;
      }
      // The desktop is asking the user: its dialog is up, or refused ours for another one.
      const bool asking_user = dialog.state == State::Open || dialog.state == State::Answered ||
                               dialog.busy || (watch && watch->showing());
      if (asking_user) give_up = std::max(give_up, now + t.permission_limit);
      auto wake = give_up;
      bool again = false;
      if (dialog.state == State::Refused) {
        // Never answered by the portal: asked again once no dialog is up, else after a while.
        again = (dialog.busy && !watch->showing()) || now >= dialog.answered + t.ask_again_after;
        wake = std::min(wake, dialog.answered + t.ask_again_after);
      } else if (dialog.state == State::Unseen) {
        again = now >= sent + t.ask_again_after;
        wake = std::min(wake, sent + t.ask_again_after);
      }
      if (again || now >= give_up) {
        request->close();
        if (now >= give_up) return fail(std::string(kPortalSilent));
        break;
      }
      if (asking_user || now >= started + t.asking_after) notice.on();
      if (!notice.is_on()) wake = std::min(wake, started + t.asking_after);
      run_until(
          ctx.get(),
          [&] { return answer.done || portal.gone() || (watch && watch->changes() != changes); },
          wake);
      if (watch) changes = watch->changes();
    }
  }
  notice.on();
  auto request = TRY(Request::send(bus, true));
  const Answer& answer = request->answer();
  run_until(
      ctx.get(), [&] { return answer.done || portal.gone(); }, Clock::time_point::max());
  if (!answer.done) return fail(std::string(kPortalGone));
  // 1: the user closed the desktop's screenshot window; any other refusal stays as it is said.
  if (answer.code == 1) return fail(std::string(kPortalWindowClosed));
  return answered_uri(answer);
}

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Result<ScreenCapture> take_picture_file(const std::string& uri) {
  GError* raw = nullptr;
  std::unique_ptr<gchar, CharsFree> name(g_filename_from_uri(uri.c_str(), nullptr, &raw));
  Error error(raw);
  if (!name) return fail(fmt::format("ocr: the screenshot is not a file: {}", uri));
  const std::string path = name.get();
  // Never through a link: the portal hands over the file it wrote, and what is removed below
  // must be that file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return fail(fmt::format("ocr: could not read the screenshot: {}", std::strerror(errno)));
  std::unique_ptr<std::FILE, FileClose> file(::fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    return fail(fmt::format("ocr: could not read the screenshot: {}", std::strerror(errno)));
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
    return fail("ocr: the screenshot is not a plain file");
  // The picture shows whatever was on screen: it leaves the disk now, read or not. Only this
  // user's file is removed, and only while the name still leads to the file that was opened.
  struct stat named {};
  if (opened.st_uid == ::geteuid() && ::lstat(path.c_str(), &named) == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
    ::unlink(path.c_str());

  std::vector<std::uint8_t> bytes;
  char buffer[1 << 16];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get()))
    bytes.insert(bytes.end(), buffer, buffer + n);
  if (std::ferror(file.get()))
    return fail(fmt::format("ocr: could not read the screenshot: {}", std::strerror(errno)));
  return decode_png(bytes, "the screenshot");
}

Result<ScreenCapture> capture_portal_screenshot(const AskingHandler& asking,
                                                const PortalTimings& timings) {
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
  auto uri = screenshot_uri(bus.get(), address.get(), asking, timings);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!uri) return std::unexpected(std::move(uri.error()));
  return take_picture_file(*uri);
}

}  // namespace tolm::solve

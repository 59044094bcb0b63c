/*
 * Follows the portal's permission dialogs for this connection's screenshot requests by watching
 * the session bus as a monitor, and can write an answer into the permission store.
 * AccessWatch::start resolves the portal's unique name and this connection's request prefix, then
 * opens a monitor whose filter hands each matched message to a shared Seen. Seen::take records
 * calls, refusals and answers under its mutex and wakes the caller's main context. follow_answers
 * later adds a second monitor for the dialog's replies, and dialog, showing and changes read Seen
 * under the same lock.
 */
#include "solve/portal_access.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <vector>

#include "base/desktop.h"

namespace tolm::solve {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kAccess = "org.freedesktop.impl.portal.Access";
constexpr const char* kStoreName = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A null C string from GLib becomes empty, so a missing sender or name compares as empty.
std::string text(const gchar* s) {
  return s ? s : "";
}

// The unique name that owns `name` now; empty when none does.
std::string owner_of(GDBusConnection* bus, const std::string& name) {
  Variant owner(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr));
  // A failed call, such as for a name with no owner, gives a null reply and so an empty name.
  if (!owner) return "";
  const gchar* unique = nullptr;
  g_variant_get(owner.get(), "(&s)", &unique);
  return text(unique);
}

}  // namespace

// Shared by the watching connections' filters and AccessWatch. context, portal and prefix are set
// before any filter is installed. Every field from mutex down is read and written only under
// mutex.
struct AccessWatch::Seen {
  explicit Seen(GMainContext* c) : context(g_main_context_ref(c)) {}
  ~Seen() { g_main_context_unref(context); }
  Seen(const Seen&) = delete;
  Seen& operator=(const Seen&) = delete;

  // Called on the bus's worker thread with each message the watching connections get.
  void take(GDBusMessage* message);

  GMainContext* const context;
  std::string portal;  // the portal's unique name
  std::string prefix;  // the path below which the requests' handles lie
  mutable std::mutex mutex;
  std::string dialog_owner;                     // to whom the portal sends its calls
  std::map<std::uint32_t, std::string> calls;   // the portal's call serial -> request handle
  std::map<std::string, AccessDialog> dialogs;  // request handle -> its dialog
  bool other_showing = false;
  // Bumped once per message that passed every check; early returns leave it and the wakeup alone.
  std::uint64_t changes = 0;
};

void AccessWatch::Seen::take(GDBusMessage* message) {
  const auto type = g_dbus_message_get_message_type(message);
  const std::string sender = text(g_dbus_message_get_sender(message));
  const std::string destination = text(g_dbus_message_get_destination(message));
  GVariant* body = g_dbus_message_get_body(message);
  const auto now = Clock::now();
  {
    std::lock_guard lock(mutex);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      // The match rule already narrows calls to the portal's AccessDialog calls; this checks the
      // sender and the body's signature again before reading it.
      if (sender != portal || !body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(osssssa{sv})")))
        return;
      const gchar* handle = nullptr;
      const gchar* app_id = nullptr;
      g_variant_get(body, "(&o&sssssa{sv})", &handle, &app_id, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr);
      // Requests of other connections lie under other prefixes and are ignored.
      if (!text(handle).starts_with(prefix)) return;
      calls[g_dbus_message_get_serial(message)] = handle;
      AccessDialog& d = dialogs[handle];
      // A repeated call for the same handle restarts its record as Open, with code 2 until an
      // answer sets it.
      d = AccessDialog{AccessDialog::State::Open, now, {}, 2, text(app_id)};
      // The first call's destination becomes the dialog's owner; follow_answers turns a well-known
      // name into a unique one.
      if (dialog_owner.empty()) dialog_owner = destination;
    } else if (type == G_DBUS_MESSAGE_TYPE_ERROR || type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      if (destination != portal) return;
      // Replies find their request by reply serial. Entries in calls are never removed, so a late
      // answer still finds its request.
      auto call = calls.find(g_dbus_message_get_reply_serial(message));
      if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
        if (call == calls.end()) return;
        AccessDialog& d = dialogs[call->second];
        d.state = AccessDialog::State::Refused;
        d.answered = now;
        // Another dialog is on screen; the portal never answers the request.
        d.busy = text(g_dbus_message_get_error_name(message)) == kLimitsExceeded;
        if (d.busy) other_showing = true;
      } else if (call == calls.end()) {
        // Some other dialog answered: whatever was on screen may have gone.
        other_showing = false;
      } else {
        AccessDialog& d = dialogs[call->second];
        d.state = AccessDialog::State::Answered;
        d.answered = now;
        // An answer of another type leaves code at 2, which counts as refused.
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})")))
          g_variant_get(body, "(u@a{sv})", &d.code, nullptr);
      }
    } else {
      return;
    }
    ++changes;
  }
  // Sent after the lock is released, so the woken thread can read the new state at once.
  g_main_context_wakeup(context);
}

namespace {

GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                         gpointer data) {
  if (!incoming) return message;
  // Answers to this connection's own calls (the one that makes it a monitor) go their way.
  const auto type = g_dbus_message_get_message_type(message);
  if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) &&
      text(g_dbus_message_get_destination(message)) ==
          text(g_dbus_connection_get_unique_name(connection)))
    return message;
  // Everything else is watched, never handled: a monitor that sent anything (an answer to a
  // call it saw) would be cut off.
  (*static_cast<std::shared_ptr<AccessWatch::Seen>*>(data))->take(message);
  // Dropping the reference and returning null marks the message consumed, so it is never
  // dispatched on this connection.
  g_object_unref(message);
  return nullptr;
}

// A connection of its own to the bus at `address` that receives what `rules` match, as a
// monitor; nothing when the bus refuses.
GDBusConnection* watching(const std::string& address, const std::vector<std::string>& rules,
                          const std::shared_ptr<AccessWatch::Seen>& seen) {
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!connection) return nullptr;
  // Each filter holds its own shared_ptr copy, freed when the connection drops the filter, so Seen
  // outlives any message still in flight.
  g_dbus_connection_add_filter(
      connection, on_message, new std::shared_ptr<AccessWatch::Seen>(seen),
      [](gpointer p) { delete static_cast<std::shared_ptr<AccessWatch::Seen>*>(p); });
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& rule : rules) g_variant_builder_add(&list, "s", rule.c_str());
  // A bus that refuses BecomeMonitor gets its connection closed and released here, and the caller
  // receives null.
  Variant done(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(asu)", &list, 0u),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  if (!done) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return nullptr;
  }
  return connection;
}

void stop_watching(GDBusConnection* connection) {
  if (!connection) return;
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace

std::unique_ptr<AccessWatch> AccessWatch::start(const std::string& address, GDBusConnection* bus,
                                                GMainContext* context) {
  auto seen = std::make_shared<Seen>(context);
  seen->portal = owner_of(bus, kPortalName);
  // Without a portal owner there is no sender to match calls against, so no watch is made.
  if (seen->portal.empty()) return nullptr;
  // Built from this connection's unique name, so only this connection's requests fall below it.
  seen->prefix =
      desktop::portal_object_path(text(g_dbus_connection_get_unique_name(bus)), "request", "");
  // The portal's calls to its dialog about this connection's requests only, and what refuses
  // them (errors carry no more than a name and a text).
  GDBusConnection* calls =
      watching(address,
               {fmt::format("type='method_call',interface='{}',member='AccessDialog',sender='{}',"
                            "arg0path='{}'",
                            kAccess, seen->portal, seen->prefix),
                fmt::format("type='error',destination='{}'", seen->portal)},
               seen);
  if (!calls) return nullptr;
  std::unique_ptr<AccessWatch> watch(new AccessWatch);
  watch->address_ = address;
  watch->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  watch->seen_ = std::move(seen);
  watch->calls_ = calls;
  return watch;
}

AccessWatch::~AccessWatch() {
  // Both monitors close before the bus reference is released; Seen itself lives on while any
  // filter still holds it.
  stop_watching(answers_);
  stop_watching(calls_);
  if (bus_) g_object_unref(bus_);
}

void AccessWatch::follow_answers() {
  // Tried at most once: only the first known owner is followed, even when opening its monitor
  // fails.
  if (answers_tried_) return;
  std::string owner;
  {
    std::lock_guard lock(seen_->mutex);
    owner = seen_->dialog_owner;
  }
  if (owner.empty()) return;
  answers_tried_ = true;
  // A well-known name is resolved to the owner's current unique name; if that fails, no answers
  // are watched.
  if (!owner.starts_with(':')) owner = owner_of(bus_, owner);
  if (owner.empty()) return;
  // The answers of the dialog to the portal only: not what other services tell it.
  answers_ = watching(
      address_,
      {fmt::format("type='method_return',sender='{}',destination='{}'", owner, seen_->portal)},
      seen_);
}

AccessDialog AccessWatch::dialog(const std::string& handle) const {
  std::lock_guard lock(seen_->mutex);
  auto it = seen_->dialogs.find(handle);
  return it == seen_->dialogs.end() ? AccessDialog{} : it->second;
}

bool AccessWatch::showing() const {
  std::lock_guard lock(seen_->mutex);
  if (seen_->other_showing) return true;
  for (const auto& [handle, d] : seen_->dialogs)
    if (d.state == AccessDialog::State::Open) return true;
  return false;
}

std::uint64_t AccessWatch::changes() const {
  std::lock_guard lock(seen_->mutex);
  return seen_->changes;
}

// Looks up the screenshot entry of the screenshot table in the permission store. If app_id already
// has a stored value it returns success without writing; otherwise it stores "yes" or "no" with
// the table created if needed.
Result<> keep_screenshot_answer(GDBusConnection* bus, const std::string& app_id, bool allowed) {
  GError* raw = nullptr;
  Variant entry(g_dbus_connection_call_sync(bus, kStoreName, kStorePath, kStoreName, "Lookup",
                                            g_variant_new("(ss)", "screenshot", "screenshot"),
                                            G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &raw));
  // A failed lookup is taken as an empty table, and the error is cleared so raw can be reused
  // below.
  if (raw) g_clear_error(&raw);  // no entry yet
  if (entry) {
    Variant apps(g_variant_get_child_value(entry.get(), 0));
    Variant stored(g_variant_lookup_value(apps.get(), app_id.c_str(), G_VARIANT_TYPE("as")));
    if (stored) return {};
  }
  const gchar* answer[] = {allowed ? "yes" : "no", nullptr};
  Variant set(g_dbus_connection_call_sync(
      bus, kStoreName, kStorePath, kStoreName, "SetPermission",
      g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", app_id.c_str(), answer), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  if (!set) {
    std::string why = raw ? raw->message : "no answer";
    g_clear_error(&raw);
    return fail(fmt::format("ocr: the permission store kept no answer: {}", why));
  }
  return {};
}

}  // namespace tolm::solve

#include <gio/gio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "speech/decode_worker.h"

namespace tolm::speech {
namespace {

constexpr int kNice = -10;

// rtkit raises the nice level of a thread of an unprivileged process on request over the
// system bus; it is asked only when the kernel refused.
bool rtkit_high_priority(pid_t tid) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
      "org.freedesktop.RealtimeKit1", "MakeThreadHighPriority",
      g_variant_new("(ti)", static_cast<guint64>(tid), static_cast<gint32>(kNice)), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

bool raise_thread_priority() {
  // On Linux a thread has a nice value of its own, addressed by its thread id.
  pid_t tid = gettid();
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice) == 0) return true;
  return rtkit_high_priority(tid);
}

}  // namespace tolm::speech

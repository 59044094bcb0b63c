/*
 * Stands in for a desktop tray. On a thread of its own, with its own main context, it serves a
 * StatusNotifierWatcher object on the session bus, claims the watcher's name, answers that a host
 * is registered and records each item that registers. The constructor returns only once that
 * thread has stored its loop, so the destructor can always quit it; owns_name turns true later,
 * when the bus grants the name. The item list and counters sit behind one mutex, written on the
 * bus thread and read on the test's.
 */
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A desktop's tray for desktop tests: a StatusNotifierWatcher on the session bus with a host
// registered, which records the items that register. Serves on a thread of its own with its own
// main context.
namespace tolm::test::desktop {

// Introspection data for the single interface; run registers its first interface.
inline constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Stands in for the desktop's watcher with a host registered.
class FakeWatcher {
 public:
  FakeWatcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  ~FakeWatcher() {
    // loop_ is set before started_, which the constructor waited for, so the quit always reaches
    // the running loop; run then tears down on its own thread.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // How often an item asked whether a host shows it (and heard that one does).
  int host_asked() {
    std::lock_guard lock(mutex_);
    return host_asked_;
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    // Made the thread default so the bus callbacks registered below are dispatched by this loop.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // No set_property handler: every property here is read-only.
    static const GDBusInterfaceVTable vtable{call, property, nullptr, {}};
    // Without a bus nothing is registered or claimed and owns_name stays false, but the loop still
    // runs so construction and destruction behave the same.
    guint object =
        bus ? g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                                &vtable, this, nullptr, nullptr)
            : 0;
    guint name = 0;
    if (object) {
      name = g_bus_own_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* w = static_cast<FakeWatcher*>(self);
            std::lock_guard lock(w->mutex_);
            w->owned_ = true;
          },
          nullptr, this, nullptr);
    }
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      started_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop);
    // Teardown runs in reverse order of set-up, after the loop has quit.
    if (name) g_bus_unown_name(name);
    if (object) g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    // Any other method, RegisterStatusNotifierHost included, gets an empty reply. A service that
    // registers twice is recorded twice.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the string from args; emplace_back copies it while args is alive.
      g_variant_get(args, "(&s)", &service);
      std::lock_guard lock(w->mutex_);
      w->items_.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    // Every read is counted, so host_asked tells how many times an item checked.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
      std::lock_guard lock(w->mutex_);
      ++w->host_asked_;
      return g_variant_new_boolean(TRUE);
    }
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Any other name falls through to the item list.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // items() takes the mutex itself, so it is not held around this loop.
    for (const auto& item : w->items()) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool owned_ = false;
  int host_asked_ = 0;
  GMainLoop* loop_ = nullptr;
  std::vector<std::string> items_;
};

}  // namespace tolm::test::desktop

#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

// A private session bus, and on it a desktop portal that offers
// org.freedesktop.portal.GlobalShortcuts, as KDE Plasma's does, on
// a bus of its own: sessions are made, shortcuts bound and their keys pressed as the test
// scripts, and what the program asked for is recorded.
namespace tolm::test {

// A private session bus, named in DBUS_SESSION_BUS_ADDRESS while the object lives.
class PrivateBus {
 public:
  PrivateBus();
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  std::optional<ChildProcess> daemon_;
  ScopedEnv env_;
};

// A connection of its own to the bus at `address`; closed and released with the handle.
struct BusClose {
  void operator()(GDBusConnection* bus) const;
};
using BusConnection = std::unique_ptr<GDBusConnection, BusClose>;
BusConnection connect_bus(const std::string& address);

// The object path a portal gives the request or session (`kind`) that `sender` named `token`.
std::string portal_object_path(const std::string& sender, const std::string& kind,
                               const std::string& token);

// A service that owns `name` on the bus at `address` (the desktop portal unless told otherwise),
// served from a thread of its own: its main context runs there, and `setup` registers the
// service's objects on its connection before the name is taken.
class PortalThread {
 public:
  PortalThread(const std::string& address, std::function<void(GDBusConnection*)> setup,
               const std::string& name = "org.freedesktop.portal.Desktop");
  ~PortalThread();
  PortalThread(const PortalThread&) = delete;
  PortalThread& operator=(const PortalThread&) = delete;
  GDBusConnection* bus() const { return bus_.get(); }
  GMainContext* context() const { return ctx_; }
  // Runs `fn` on the service's thread after `delay`.
  void later(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  BusConnection bus_;
  std::thread thread_;
};

class FakeShortcutsPortal {
 public:
  // One shortcut as the program asked for it.
  struct Asked {
    std::string id;
    std::string description;
    std::string preferred_trigger;
    friend bool operator==(const Asked&, const Asked&) = default;
  };

  explicit FakeShortcutsPortal(const std::string& bus_address);
  ~FakeShortcutsPortal();
  FakeShortcutsPortal(const FakeShortcutsPortal&) = delete;
  FakeShortcutsPortal& operator=(const FakeShortcutsPortal&) = delete;

  // How the next BindShortcuts is answered: 0 with the triggers (the preferred one for an id
  // not named here; "" for none), 1 cancelled, 2 refused.
  void script_bind(unsigned code, std::map<std::string, std::string> triggers = {});
  // Where the portal reads the shortcuts from, as released versions do.
  enum class Reads {
    kBind,           // BindShortcuts' list (the interface's later portals)
    kCreateSession,  // CreateSession's options only, as Plasma 5.27's portal behind Debian 12's
                     // front end: its answer carries what it was asked for, triggers in
                     // Plasma's form ("Ctrl+Alt+="), and a BindShortcuts that follows is refused
                     // with "Invalid session", as the front end refuses one asked for at once.
                     // Its shortcut service (org.kde.kglobalaccel) keeps a component per session
                     // token, which gets the key asked for only where no component holds it
                     // (keys stay with the first) and keeps its keys from one session to the
                     // next; /component/NAME's allShortcutInfos tells what each holds
    kNothing,        // none: both answers carry an empty list
  };
  void script_reads(Reads reads);
  // The shortcuts each CreateSession carried in its options, in order.
  std::vector<std::vector<Asked>> created();

  // Waits until `count` BindShortcuts calls came; false when `limit` passed first.
  bool wait_binds(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The shortcuts of each BindShortcuts call, in order.
  std::vector<std::vector<Asked>> binds();
  // The sessions made, and those the program closed.
  std::vector<std::string> sessions();
  std::vector<std::string> closed();

  // The user presses (Activated) or lets go of (Deactivated) a shortcut of `session`.
  void key(const std::string& session, const std::string& id, bool pressed);
  // The user moved a shortcut of `session` to another trigger in the desktop's settings.
  void change(const std::string& session, const std::string& id, const std::string& trigger);

  // The user presses or lets go of the keys of `trigger` (in the program's form: "CTRL+SHIFT+m")
  // on a desktop whose shortcut service holds keys (Reads::kCreateSession): the component that
  // holds them has the shortcut of each open session made for it activated. False when no
  // component holds them: the key goes on to the focused window.
  bool press(const std::string& trigger, bool pressed);
  // The shortcut service's components, by name.
  std::vector<std::string> components();
  // A component that holds `key` (Plasma's form) for `id`, as one an earlier program made.
  void hold(const std::string& component, const std::string& id, const std::string& key);

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self);
  static void on_accel_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                            const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                            gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError** error, gpointer self);
  // Registers the request object at `path` and sends its Response from the portal's thread.
  void respond(const std::string& sender, const std::string& path, unsigned code,
               GVariant* results);
  void emit(const char* member, GVariant* params);

  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned bind_code_ = 0;
  std::map<std::string, std::string> triggers_;
  Reads reads_ = Reads::kBind;
  std::vector<std::vector<Asked>> binds_, created_;
  std::vector<std::string> sessions_, closed_;
  std::map<std::string, std::vector<Asked>> bound_;  // session -> its shortcuts
  // The shortcut service: component -> (shortcut, its key in Plasma's form; empty: none), the
  // component each session was made for, and the objects registered for both.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> components_;
  std::map<std::string, std::string> component_of_;
  std::vector<std::string> open_;  // sessions made and not closed
  std::map<std::string, guint> objects_;
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::optional<PortalThread> thread_;
};

}  // namespace tolm::test

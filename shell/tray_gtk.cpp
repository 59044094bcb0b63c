/*
 * Shows a tray icon with a menu in one of two ways and switches between them as tray hosts come
 * and go. add_tray creates the single Tray and a GTK menu. When a session bus is there, it also
 * exports a StatusNotifierItem object and a dbusmenu, owns a per-process bus name and registers
 * with the watcher whenever the watcher's name appears. Replies and signals from the watcher set
 * watcher and host_shown, and show_fallback then hides or shows the XEmbed GtkStatusIcon to match.
 * Without a bus only the XEmbed icon is used. Every callback reaches the state through g_tray
 * rather than through user data.
 */
#include "shell/tray_gtk.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace tolm::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

struct Tray {
  TraySpec spec;
  GtkWidget* menu = nullptr;  // the same items, for hosts that ask us to show the menu
  GtkStatusIcon* icon = nullptr;
  DbusmenuServer* menu_server = nullptr;
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  // Set when the bus name is acquired. register_item needs both this and watcher, so whichever of
  // the two arrives second triggers registration.
  bool name_owned = false;
  bool watcher = false;     // a StatusNotifierWatcher owns its name now
  bool host_shown = false;  // the watcher said a host shows the item
  bool reported = false;    // "no tray host" was said
  bool found = false;       // and a host came after all
};

// Every signal handler and D-Bus callback here is registered with null user data and finds the
// tray through this pointer, checking it first.
Tray* g_tray = nullptr;  // one per process, never freed

// A panel often starts after the programs of a session: a desktop with no host this long after
// the icon appeared is worth one line.
constexpr guint kHostGraceSeconds = 30;

void no_host(Tray& t, std::string_view why) {
  // reported limits the "no tray host" line to one per process.
  if (t.reported) return;
  t.reported = true;
  log::line("tavik: ", fmt::format("no tray host ({}): the tray icon is not shown", why));
}

// Keeps the log true when a host comes after the line said there was none.
void host_found(Tray& t) {
  // Logs only to correct an earlier "no host" line, and only once. A host that arrives before that
  // line was written logs nothing.
  if (!t.reported || t.found) return;
  t.found = true;
  log::line("tavik: ", "tray host found: the tray icon is shown");
}

// From the icon's own button press: GTK knows the event that asked for the menu.
void popup_menu(Tray& t) {
  gtk_menu_popup_at_pointer(GTK_MENU(t.menu), nullptr);
}

// A host's ContextMenu call carries only a screen position, and GTK wants the event that asked
// for a menu: a press at that position stands in for it.
void popup_menu_at(Tray& t, int x, int y) {
  // Host coordinates are divided by the root window's scale factor: x=1200 at scale 2 gives a 1x1
  // anchor at 600. The factor is floored at 1 so it is never a divisor of 0.
  GdkWindow* root = gdk_get_default_root_window();
  GdkDisplay* display = gdk_window_get_display(root);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  const int scale = std::max(1, gdk_window_get_scale_factor(root));
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  // The event holds its own reference to the window, which gdk_event_free releases.
  press->button.window = GDK_WINDOW(g_object_ref(root));
  press->button.send_event = TRUE;
  press->button.time = GDK_CURRENT_TIME;
  // x equals x_root because the event's window is the root.
  press->button.x = press->button.x_root = double(x) / scale;
  press->button.y = press->button.y_root = double(y) / scale;
  gdk_event_set_device(press, pointer);
  const GdkRectangle at{x / scale, y / scale, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(t.menu), root, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, press);
  gdk_event_free(press);
}

GtkWidget* build_menu(Tray& t) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : t.spec.items) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    // Each item's id string belongs to its widget and is freed with g_free along with it. The
    // shared handler reads the id back, so no per-item closure data is needed.
    g_object_set_data_full(G_OBJECT(w), "tolm-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tolm-id"));
                       if (g_tray && g_tray->spec.on_menu && id) g_tray->spec.on_menu(id);
                     }),
                     nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  // Takes the floating reference, so the menu stays alive even though it is never put into a
  // container.
  g_object_ref_sink(menu);
  return menu;
}

// --- XEmbed -------------------------------------------------------------------------------

GdkPixbuf* icon_pixbuf(const TraySpec& spec) {
  // Null when there is no icon data; the caller then makes a plain status icon. Rows are tightly
  // packed RGBA: 32 px means a 128-byte stride and 4096 bytes in all.
  if (spec.icon_rgba.empty() || spec.icon_size <= 0) return nullptr;
  GBytes* bytes = g_bytes_new(spec.icon_rgba.data(), spec.icon_rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_size,
                                           spec.icon_size, spec.icon_size * 4);
  g_bytes_unref(bytes);
  return p;
}

void start_xembed(Tray& t) {
  // A later call only shows the existing icon again, so the signals and the grace timer are set up
  // once, at creation.
  if (t.icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(t.icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return;
  }
  GdkPixbuf* pixbuf = icon_pixbuf(t.spec);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  t.icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
  gtk_status_icon_set_tooltip_text(t.icon, t.spec.tooltip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (pixbuf) g_object_unref(pixbuf);
  // A left-button release activates. Returning FALSE leaves the event to the other handlers as
  // well.
  g_signal_connect(t.icon, "button-release-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer) -> gboolean {
                     if (e->button == 1 && g_tray && g_tray->spec.on_activate)
                       g_tray->spec.on_activate();
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(t.icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer) {
                     if (g_tray) popup_menu(*g_tray);
                   }),
                   nullptr);
  // "embedded" changes when a system tray adopts the icon, and host_found then corrects the log.
  g_signal_connect(t.icon, "notify::embedded",
                   G_CALLBACK(+[](GtkStatusIcon* icon, GParamSpec*, gpointer) {
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     if (g_tray && gtk_status_icon_is_embedded(icon)) host_found(*g_tray);
                     G_GNUC_END_IGNORE_DEPRECATIONS
                   }),
                   nullptr);
  // Fires once, kHostGraceSeconds after the icon is first created. It logs only if the icon is
  // still meant to be visible and nothing has embedded it, so a switch to the StatusNotifierItem
  // meanwhile logs nothing.
  g_timeout_add_seconds(
      kHostGraceSeconds,
      +[](gpointer) -> gboolean {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (g_tray && gtk_status_icon_get_visible(g_tray->icon) &&
            !gtk_status_icon_is_embedded(g_tray->icon))
          no_host(*g_tray, "no system tray");
        G_GNUC_END_IGNORE_DEPRECATIONS
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void stop_xembed(Tray& t) {
  // Hides the icon without destroying it, so start_xembed can show it again.
  if (!t.icon) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(t.icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// --- StatusNotifierItem ---------------------------------------------------------------------

GVariant* icon_pixmaps(const TraySpec& spec) {
  // An empty array when there is no icon. Each RGBA pixel is reordered to A,R,G,B: bytes
  // (10,20,30,255) become (255,10,20,30).
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!spec.icon_rgba.empty() && spec.icon_size > 0) {
    // ARGB32 in network byte order.
    std::string argb(spec.icon_rgba.size(), '\0');
    // The i + 3 bound stops at the last whole pixel; any trailing bytes stay zero.
    for (std::size_t i = 0; i + 3 < spec.icon_rgba.size(); i += 4) {
      argb[i] = static_cast<char>(spec.icon_rgba[i + 3]);
      argb[i + 1] = static_cast<char>(spec.icon_rgba[i]);
      argb[i + 2] = static_cast<char>(spec.icon_rgba[i + 1]);
      argb[i + 3] = static_cast<char>(spec.icon_rgba[i + 2]);
    }
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(char));
    g_variant_builder_add(&list, "(ii@ay)", spec.icon_size, spec.icon_size, bytes);
  }
  return g_variant_builder_end(&list);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer) {
  // Every value is fixed apart from Title and IconPixmap. ToolTip carries an empty icon list and
  // uses the tooltip as its title, and Menu points hosts to the dbusmenu at kMenuPath. Unknown
  // names return null.
  Tray& t = *g_tray;
  std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("tolm");
  if (n == "Title") return g_variant_new_string(t.spec.tooltip.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName") return g_variant_new_string("");
  if (n == "IconPixmap") return icon_pixmaps(t.spec);
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", icon_pixmaps(TraySpec{}), t.spec.tooltip.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
  std::string_view m = method;
  gint32 x = 0, y = 0;
  if (m == "ContextMenu") g_variant_get(args, "(ii)", &x, &y);
  // The host gets its reply before the callbacks run, so a slow on_activate or menu popup does not
  // hold up its call. SecondaryActivate and Scroll are answered and otherwise ignored.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (!g_tray) return;
  // Hosts call Activate when the left button is released on the icon.
  if (m == "Activate" && g_tray->spec.on_activate) g_tray->spec.on_activate();
  if (m == "ContextMenu") popup_menu_at(*g_tray, x, y);
}

void build_dbus_menu(Tray& t) {
  // Mirrors spec.items, with the same id handling as build_menu. The menu tree keeps the items, so
  // the local references are dropped after each append and after set_root.
  t.menu_server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& item : t.spec.items) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
    g_object_set_data_full(G_OBJECT(mi), "tolm-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* item, guint, gpointer) {
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tolm-id"));
                       if (g_tray && g_tray->spec.on_menu && id) g_tray->spec.on_menu(id);
                     }),
                     nullptr);
    dbusmenu_menuitem_child_append(root, mi);
    g_object_unref(mi);
  }
  dbusmenu_server_set_root(t.menu_server, root);
  g_object_unref(root);
}

// The XEmbed icon stands in while no watcher with a host is there to show the item.
void show_fallback(Tray& t) {
  // The XEmbed icon is hidden only while a watcher is present and has reported a host.
  if (t.watcher && t.host_shown) {
    stop_xembed(t);
    host_found(t);
  } else {
    start_xembed(t);
  }
}

void on_host_answer(GObject* bus, GAsyncResult* result, gpointer) {
  // A failed call gives null here and is treated as "no host".
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!g_tray) return;
  bool yes = false;
  if (r) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    yes = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    g_variant_unref(r);
  }
  // The watcher may have vanished while this call was in flight, so a yes counts only while
  // watcher is still set.
  g_tray->host_shown = g_tray->watcher && yes;
  show_fallback(*g_tray);
}

// Registers with the watcher that owns its name now; each new watcher (a panel started late or
// restarted) knows nothing of items registered with the one before.
void register_item(Tray& t) {
  if (!t.watcher || !t.name_owned) return;
  // No reply handler is given for registration. NO_AUTO_START keeps the bus from starting a
  // watcher, and both calls time out after 5000 ms.
  g_dbus_connection_call(t.bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", t.bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
  // Then asks the watcher whether a host is registered; on_host_answer gets the answer.
  g_dbus_connection_call(t.bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                         on_host_answer, nullptr);
}

OpResult start_sni(Tray& t) {
  static const GDBusInterfaceVTable vtable{call_method, get_property, nullptr, {}};
  GError* error = nullptr;
  // The object at kItemPath is exported with the first interface from kItemXml. On failure nothing
  // else is set up and the GError's message is returned.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!info) {
    std::string why = error->message;
    g_error_free(error);
    return fail(why);
  }
  const guint id = g_dbus_connection_register_object(t.bus, kItemPath, info->interfaces[0], &vtable,
                                                     nullptr, nullptr, &error);
  g_dbus_node_info_unref(info);
  if (id == 0) {
    std::string why = error->message;
    g_error_free(error);
    return fail(why);
  }
  build_dbus_menu(t);
  // The pid in the name keeps items of different processes apart; g_tray allows only one item per
  // process.
  t.bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  g_bus_own_name_on_connection(
      t.bus, t.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer) {
        if (!g_tray) return;
        g_tray->name_owned = true;
        register_item(*g_tray);
      },
      nullptr, nullptr, nullptr);
  // A host that comes after the watcher announces itself with a signal.
  g_dbus_connection_signal_subscribe(
      t.bus, kWatcher, kWatcher, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          gpointer) {
        if (!g_tray || !g_tray->watcher) return;
        g_tray->host_shown = true;
        show_fallback(*g_tray);
      },
      nullptr, nullptr);
  // GIO calls one of these two handlers for the name's initial state as well. So at start, with no
  // watcher, the vanished handler runs and the XEmbed icon appears. A watcher that appears later,
  // such as a restarted panel, gets a fresh registration.
  g_bus_watch_name_on_connection(
      t.bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer) {
        if (!g_tray) return;
        g_tray->watcher = true;
        register_item(*g_tray);
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        if (!g_tray) return;
        g_tray->watcher = false;
        g_tray->host_shown = false;
        show_fallback(*g_tray);
      },
      nullptr, nullptr);
  return {};
}

}  // namespace

OpResult add_tray(TraySpec spec) {
  // A second call fails and leaves the first tray untouched.
  if (g_tray) return fail(std::string("the tray icon exists already"));
  g_tray = new Tray();
  g_tray->spec = std::move(spec);
  Tray& t = *g_tray;
  t.menu = build_menu(t);
  // Without an address GIO may launch a bus of its own; no bus means no host anyway.
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS"))
    t.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // When the item cannot be exported, its error is returned and no XEmbed icon is started.
  if (t.bus) return start_sni(t);
  start_xembed(t);
  return {};
}

bool tray_shown() {
  if (!g_tray) return false;
  // True when a watcher reported a host, or when the XEmbed icon is visible and embedded.
  if (g_tray->watcher && g_tray->host_shown) return true;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return g_tray->icon && gtk_status_icon_get_visible(g_tray->icon) &&
         gtk_status_icon_is_embedded(g_tray->icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace tolm::shell

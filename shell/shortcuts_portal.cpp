#include "shell/shortcuts_portal.h"

#include <X11/Xlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/desktop.h"

namespace tolm::shell {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// The calls that make requests answer at once; the requests' answers may wait on the user.
constexpr int kCallLimitMs = 30000;
// The session's name, the same at every start: Plasma 5.27 names the shortcut component it makes
// for a program outside a sandbox after it, and keys stay with the component that had them
// first, so a new name at each start would leave the program without keys from the second on.
constexpr const char* kSessionToken = "tolm";
// Plasma's shortcut service, which can say which keys the component really holds (its portal's
// answers repeat the keys asked for, also those it could not give).
constexpr const char* kAccelName = "org.kde.kglobalaccel";
constexpr const char* kAccelComponent = "org.kde.kglobalaccel.Component";
constexpr int kCheckLimitMs = 5000;

std::string object_path(GDBusConnection* bus, std::string_view kind, const std::string& token) {
  return desktop::portal_object_path(g_dbus_connection_get_unique_name(bus), kind, token);
}

std::vector<std::pair<std::string, std::string>> read_shortcuts(GVariant* list) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(sa{sv})"))) return out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    const gchar* trigger = nullptr;
    if (!g_variant_lookup(props, "trigger_description", "&s", &trigger)) trigger = "";
    out.emplace_back(id, trigger);
    g_variant_unref(props);
  }
  return out;
}

std::string refusal(guint32 code) {
  return code == 1 ? "the desktop's shortcut dialog was cancelled"
                   : "the desktop refused the shortcuts";
}

}  // namespace

// One session and what it was asked for. Callbacks hold it alive; once `closed`, they do
// nothing more.
struct PortalShortcuts::Session : std::enable_shared_from_this<Session> {
  GDBusConnection* bus = nullptr;
  std::vector<DesktopShortcut> shortcuts;
  DesktopShortcutsBound bound;
  DesktopShortcutKey key;
  std::string handle;  // the session object, once made
  // What the desktop answered to the session's making, and the shortcuts it was made with: some
  // portals read the shortcuts there and answer the binding with nothing.
  std::vector<std::pair<std::string, std::string>> created;
  std::vector<DesktopShortcut> created_for;
  guint request = 0;         // the Response subscription of the request in flight
  std::uint64_t asked = 0;   // counts requests: an answer to an older one is dropped
  std::uint64_t checks = 0;  // counts answers checked with the shortcut service, the same way
  std::vector<guint> signals;
  bool closed = false;

  void unsubscribe_request() {
    if (request) g_dbus_connection_signal_unsubscribe(bus, request);
    request = 0;
  }

  void close() {
    if (closed) return;
    closed = true;
    unsubscribe_request();
    for (guint id : signals) g_dbus_connection_signal_unsubscribe(bus, id);
    signals.clear();
    if (!handle.empty())
      g_dbus_connection_call(bus, kPortalName, handle.c_str(), "org.freedesktop.portal.Session",
                             "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs,
                             nullptr, nullptr, nullptr);
  }

  void failed(std::string why);
};

namespace {

using SessionPtr = std::shared_ptr<PortalShortcuts::Session>;
using Answered = void (*)(const SessionPtr&, guint32 code, GVariant* results);

// A Response handler's data: the session and what to do with the answer.
struct Pending {
  SessionPtr session;
  Answered answered;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  const SessionPtr session = p->session;
  const Answered answered = p->answered;
  if (session->closed || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  // Drops `p` as well: nothing of it is used below.
  session->unsubscribe_request();
  answered(session, code, results);
  g_variant_unref(results);
}

// A failed call's data: the session and which of its requests it was.
struct Called {
  SessionPtr session;
  std::uint64_t asked;
};

// Makes a request of the portal: its Response is subscribed to before the call, so that an
// answer sent at once is not missed. A request made after it drops its answer.
void request(const SessionPtr& s, const char* method, GVariant* params, const std::string& tok,
             Answered answered) {
  const std::string path = object_path(s->bus, "request", tok);
  s->unsubscribe_request();
  s->request = g_dbus_connection_signal_subscribe(
      s->bus, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, new Pending{s, answered},
      [](gpointer p) { delete static_cast<Pending*>(p); });
  g_dbus_connection_call(
      s->bus, kPortalName, kPortalPath, kInterface, method, params, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Called> c(static_cast<Called*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        std::string why = fmt::format("the desktop's global shortcuts failed: {}",
                                      error ? error->message : "no reply");
        g_clear_error(&error);
        if (c->asked == c->session->asked) c->session->failed(std::move(why));
      },
      new Called{s, ++s->asked});
}

// Whether a signal is of the live session `s`: its first argument names the session.
bool ours(const SessionPtr& s, GVariant* params) {
  if (s->closed || !g_variant_is_container(params) || g_variant_n_children(params) < 2)
    return false;
  GVariant* session = g_variant_get_child_value(params, 0);
  const bool same = (g_variant_is_of_type(session, G_VARIANT_TYPE_OBJECT_PATH) ||
                     g_variant_is_of_type(session, G_VARIANT_TYPE_STRING)) &&
                    s->handle == g_variant_get_string(session, nullptr);
  g_variant_unref(session);
  return same;
}

void on_key(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
            GVariant* params, gpointer data) {
  const SessionPtr& s = *static_cast<SessionPtr*>(data);
  if (!ours(s, params)) return;
  GVariant* id = g_variant_get_child_value(params, 1);
  if (g_variant_is_of_type(id, G_VARIANT_TYPE_STRING) && s->key)
    s->key(g_variant_get_string(id, nullptr), g_strcmp0(member, "Activated") == 0);
  g_variant_unref(id);
}

// A key as Qt combines it (the key's code with modifier bits above it), which is how Plasma's
// shortcut service reports keys, in Plasma's words: "Ctrl+Shift+M", "Meta+=". Empty for none.
std::string qt_trigger(std::int32_t combined) {
  const auto bits = static_cast<std::uint32_t>(combined);
  const std::uint32_t code = bits & 0x01ffffffu;
  if (code == 0) return "";
  std::string out;
  constexpr std::pair<std::uint32_t, const char*> kMods[] = {
      {0x10000000u, "Meta"}, {0x04000000u, "Ctrl"}, {0x08000000u, "Alt"}, {0x02000000u, "Shift"}};
  for (const auto& [bit, word] : kMods)
    if (bits & bit) (out += word) += '+';
  constexpr std::pair<std::uint32_t, const char*> kKeys[] = {
      {0x20, "Space"},           {0x01000000, "Esc"},    {0x01000001, "Tab"},
      {0x01000003, "Backspace"}, {0x01000004, "Return"}, {0x01000005, "Enter"},
      {0x01000006, "Ins"},       {0x01000007, "Del"},    {0x01000010, "Home"},
      {0x01000011, "End"},       {0x01000012, "Left"},   {0x01000013, "Up"},
      {0x01000014, "Right"},     {0x01000015, "Down"},   {0x01000016, "PgUp"},
      {0x01000017, "PgDown"}};
  for (const auto& [key, word] : kKeys)
    if (code == key) return out + word;
  if (code >= 0x01000030 && code < 0x01000030 + 35)
    return out + fmt::format("F{}", code - 0x0100002f);
  if (code > 0x20 && code < 0x7f) return out + static_cast<char>(code);
  // Latin-1 beyond ASCII: Qt's code is the X key symbol's, whose name the combinations know.
  if (const char* name = code < 0x100 ? XKeysymToString(code) : nullptr) return out + name;
  return out + fmt::format("0x{:x}", code);
}

// The first key of each shortcut in Plasma's answer to allShortcutInfos: (ssssssaiai) items,
// the shortcut's name first and its keys seventh (a list of sequences, (ai) each, in later
// versions). An action the component holds without a key has the empty text.
std::vector<std::pair<std::string, std::string>> held_keys(GVariant* reply) {
  std::vector<std::pair<std::string, std::string>> out;
  GVariant* list = g_variant_n_children(reply) ? g_variant_get_child_value(reply, 0) : nullptr;
  if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE_ARRAY)) {
    if (list) g_variant_unref(list);
    return out;
  }
  const gsize n = g_variant_n_children(list);
  for (gsize i = 0; i < n; ++i) {
    GVariant* info = g_variant_get_child_value(list, i);
    if (g_variant_is_of_type(info, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(info) >= 7) {
      GVariant* name = g_variant_get_child_value(info, 0);
      GVariant* keys = g_variant_get_child_value(info, 6);
      std::string trigger;
      // The first key of the first sequence.
      GVariant* first = g_variant_is_container(keys) && g_variant_n_children(keys)
                            ? g_variant_get_child_value(keys, 0)
                            : nullptr;
      while (first && g_variant_is_container(first)) {
        GVariant* inner =
            g_variant_n_children(first) ? g_variant_get_child_value(first, 0) : nullptr;
        g_variant_unref(first);
        first = inner;
      }
      if (first && g_variant_is_of_type(first, G_VARIANT_TYPE_INT32))
        trigger = qt_trigger(g_variant_get_int32(first));
      if (first) g_variant_unref(first);
      if (g_variant_is_of_type(name, G_VARIANT_TYPE_STRING))
        out.emplace_back(g_variant_get_string(name, nullptr), std::move(trigger));
      g_variant_unref(name);
      g_variant_unref(keys);
    }
    g_variant_unref(info);
  }
  g_variant_unref(list);
  return out;
}

// A check's data: the session, which check it was, and what the portal answered.
struct Check {
  SessionPtr session;
  std::uint64_t serial;
  std::vector<std::pair<std::string, std::string>> granted;
};

// Hands the portal's answer on, once Plasma's shortcut service (where there is one) has said
// what the component really holds: each asked shortcut with its key there, the empty text for
// none. Elsewhere the portal's answer stands.
void deliver(const SessionPtr& s, std::vector<std::pair<std::string, std::string>> granted) {
  const std::string path = std::string("/component/") + kSessionToken;
  g_dbus_connection_call(
      s->bus, kAccelName, path.c_str(), kAccelComponent, "allShortcutInfos", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCheckLimitMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Check> c(static_cast<Check*>(data));
        const SessionPtr& s = c->session;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) {
          const auto held = held_keys(reply);
          g_variant_unref(reply);
          std::vector<std::pair<std::string, std::string>> real;
          for (const DesktopShortcut& sc : s->shortcuts) {
            auto it = std::ranges::find(held, sc.id, &std::pair<std::string, std::string>::first);
            real.emplace_back(sc.id, it == held.end() ? std::string() : it->second);
          }
          c->granted = std::move(real);
        }
        if (s->closed || c->serial != s->checks || !s->bound) return;
        s->bound(std::move(c->granted));
      },
      new Check{s, ++s->checks, std::move(granted)});
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* params, gpointer data) {
  const SessionPtr& s = *static_cast<SessionPtr*>(data);
  if (!ours(s, params) || !s->bound) return;
  GVariant* list = g_variant_get_child_value(params, 1);
  deliver(s, read_shortcuts(list));
  g_variant_unref(list);
}

void listen(const SessionPtr& s, const char* member, GDBusSignalCallback callback) {
  s->signals.push_back(g_dbus_connection_signal_subscribe(
      s->bus, kPortalName, kInterface, member, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      callback, new SessionPtr(s), [](gpointer p) { delete static_cast<SessionPtr*>(p); }));
}

std::vector<std::pair<std::string, std::string>> answered_shortcuts(GVariant* results) {
  GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  auto out = read_shortcuts(list);
  if (list) g_variant_unref(list);
  return out;
}

// The shortcuts in the desktop's form, each with its description and preferred trigger.
GVariant* shortcut_list(const std::vector<DesktopShortcut>& shortcuts) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const DesktopShortcut& sc : shortcuts) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description",
                          g_variant_new_string(sc.description.c_str()));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                          g_variant_new_string(desktop_trigger(sc.modifiers, sc.keysym).c_str()));
    g_variant_builder_add(&list, "(sa{sv})", sc.id.c_str(), &props);
  }
  return g_variant_builder_end(&list);
}

void shortcuts_bound(const SessionPtr& s, guint32 code, GVariant* results) {
  if (code != 0) return s->failed(refusal(code));
  auto granted = answered_shortcuts(results);
  // A shortcut the binding left out keeps what the session's making said of it.
  for (const auto& c : s->created)
    if (std::ranges::find(granted, c.first, &std::pair<std::string, std::string>::first) ==
        granted.end())
      granted.push_back(c);
  deliver(s, std::move(granted));
}

// Asks for the session's shortcuts in the session as it stands.
void bind_in_session(const SessionPtr& s) {
  const std::string tok = desktop::portal_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(tok.c_str()));
  request(s, "BindShortcuts",
          g_variant_new("(o@a(sa{sv})sa{sv})", s->handle.c_str(), shortcut_list(s->shortcuts), "",
                        &options),
          tok, shortcuts_bound);
}

void session_made(const SessionPtr& s, guint32 code, GVariant* results) {
  if (code != 0) return s->failed(refusal(code));
  // A string in the interface's first version, an object path in some portals.
  const gchar* handle = nullptr;
  if (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
      !g_variant_lookup(results, "session_handle", "&o", &handle))
    return s->failed("the desktop made no shortcut session");
  s->handle = handle;
  s->created = answered_shortcuts(results);
  // The keys of this session only (`ours`): a session closed before may still be heard of.
  listen(s, "Activated", on_key);
  listen(s, "Deactivated", on_key);
  listen(s, "ShortcutsChanged", on_changed);

  // Plasma 5.27 binds them as the session is made and answers the binding with nothing more.
  const bool all_made = std::ranges::all_of(s->shortcuts, [&](const DesktopShortcut& sc) {
    return std::ranges::find(s->created, sc.id, &std::pair<std::string, std::string>::first) !=
           s->created.end();
  });
  if (all_made && s->shortcuts == s->created_for) return deliver(s, s->created);
  bind_in_session(s);
}

}  // namespace

std::string desktop_trigger(std::uint8_t modifiers, std::uint32_t keysym) {
  std::string out;
  constexpr std::pair<std::uint8_t, const char*> kWords[] = {
      {kModCtrl, "CTRL"}, {kModAlt, "ALT"}, {kModShift, "SHIFT"}, {kModSuper, "LOGO"}};
  for (const auto& [bit, word] : kWords)
    if (modifiers & bit) (out += word) += '+';
  // The key by its key symbol's name, which is what the desktop's shortcut form takes.
  const char* name = XKeysymToString(keysym);
  return out + (name ? name : fmt::format("0x{:x}", keysym));
}

void PortalShortcuts::Session::failed(std::string why) {
  if (closed) return;
  // What the session's making bound stands: Debian 12's portal front end refuses a binding
  // asked for right after it ("Invalid session"), and Plasma 5.27 keeps the keys it gave.
  if (!created.empty()) return deliver(shared_from_this(), created);
  close();
  if (bound) bound(fail(std::move(why)));
}

bool PortalShortcuts::offered(GDBusConnection* bus) {
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

PortalShortcuts::PortalShortcuts(GDBusConnection* bus) : bus_(bus) {}

PortalShortcuts::~PortalShortcuts() {
  if (session_) session_->close();
}

void PortalShortcuts::bind(std::vector<DesktopShortcut> shortcuts, DesktopShortcutsBound bound,
                           DesktopShortcutKey key) {
  if (shortcuts.empty()) {
    if (session_) session_->close();
    session_.reset();
    return;
  }
  // One session for the program's life: a new set is bound within it (Plasma 5.27 gives a new
  // session none of the keys an earlier one had).
  if (session_ && !session_->closed) {
    session_->shortcuts = std::move(shortcuts);
    session_->bound = std::move(bound);
    session_->key = std::move(key);
    // While the session is being made, its answer binds what is asked by then.
    if (!session_->handle.empty()) bind_in_session(session_);
    return;
  }
  auto s = std::make_shared<Session>();
  s->bus = bus_;
  s->shortcuts = std::move(shortcuts);
  s->created_for = s->shortcuts;
  s->bound = std::move(bound);
  s->key = std::move(key);
  session_ = s;
  const std::string tok = desktop::portal_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(tok.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(kSessionToken));
  // Plasma 5.27's portal reads the shortcuts here only (and answers the binding with none);
  // later versions read those of the binding.
  g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(s->shortcuts));
  request(s, "CreateSession", g_variant_new("(a{sv})", &options), tok, session_made);
}

}  // namespace tolm::shell

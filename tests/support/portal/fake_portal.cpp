/*
 * Runs a private dbus-daemon and, on it, a scripted GlobalShortcuts desktop portal for tests of
 * code that binds global shortcuts. PortalThread owns a GLib main context on its own thread, and
 * the portal registers its objects from there, so every D-Bus callback runs on that thread while
 * tests call in from theirs; mutex_ guards all recorded and scripted state between them, and
 * changed_ wakes waiting tests. CreateSession and BindShortcuts each answer with a method reply
 * followed by a Response signal on the request path, shaped by the Reads mode and the scripted
 * bind code. In the CreateSession mode the portal also keeps kglobalaccel-style components, whose
 * held keys press() matches and reports as Activated and Deactivated signals.
 */
#include "tests/support/portal/fake_portal.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "base/paths.h"

namespace tolm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Code picks these interfaces by position: 0 for the portal object, 1 for session objects and 3
// for component objects, so their order must stay as it is.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
  <interface name="org.kde.kglobalaccel.Component">
    <method name="allShortcutInfos">
      <arg type="a(ssssssaiai)" name="shortcuts" direction="out"/>
    </method>
  </interface>
</node>)xml";

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

// Yields "" when the key is missing or is not a string; the borrowed "&s" pointer is copied into
// the returned string, so callers may release options afterwards.
std::string option(GVariant* options, const char* key) {
  const gchar* value = nullptr;
  return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

// Returns an empty list for a null or wrongly typed value; each props dictionary comes out as a
// new reference and is released once its strings are copied.
std::vector<FakeShortcutsPortal::Asked> read_list(GVariant* list) {
  std::vector<FakeShortcutsPortal::Asked> asked;
  if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(sa{sv})"))) return asked;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    asked.push_back({id, option(props, "description"), option(props, "preferred_trigger")});
    g_variant_unref(props);
  }
  return asked;
}

// A trigger as Plasma's settings write it: "CTRL+ALT+equal" is "Ctrl+Alt+=".
std::string plasma_form(const std::string& trigger) {
  // Splits on '+', maps the known words, uppercases any one-character token and keeps other tokens
  // as they are, so "LOGO+a" becomes "Meta+A". The loop also runs at start == size, so a trailing
  // '+' yields an empty last token: "CTRL+" becomes "Ctrl+".
  static const std::map<std::string, std::string> kWords = {
      {"CTRL", "Ctrl"},   {"SHIFT", "Shift"}, {"ALT", "Alt"},     {"LOGO", "Meta"},
      {"space", "Space"}, {"equal", "="},     {"minus", "-"},     {"comma", ","},
      {"period", "."},    {"slash", "/"},     {"semicolon", ";"}, {"apostrophe", "'"}};
  std::string out;
  std::size_t start = 0;
  while (start <= trigger.size()) {
    const std::size_t plus = std::min(trigger.find('+', start), trigger.size());
    std::string token = trigger.substr(start, plus - start);
    if (auto it = kWords.find(token); it != kWords.end())
      token = it->second;
    else if (token.size() == 1)
      token[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(token[0])));
    out += (out.empty() ? "" : "+") + token;
    start = plus + 1;
  }
  return out;
}

// A key in Plasma's form as Qt combines it: the key's code with the modifiers' bits.
std::int32_t qt_key(const std::string& trigger) {
  // ORs the modifier bits with the key's code: "Ctrl+Alt+=" gives 0x04000000 | 0x08000000 | 0x3D =
  // 0x0C00003D. A one-character key uses its uppercased character code, "Space" is 0x20, and any
  // other token, including the empty one from an empty trigger, throws.
  static const std::map<std::string, std::uint32_t> kMods = {
      {"Shift", 0x02000000}, {"Ctrl", 0x04000000}, {"Alt", 0x08000000}, {"Meta", 0x10000000}};
  std::uint32_t out = 0;
  std::size_t start = 0;
  while (start <= trigger.size()) {
    const std::size_t plus = std::min(trigger.find('+', start), trigger.size());
    const std::string token = trigger.substr(start, plus - start);
    if (auto it = kMods.find(token); it != kMods.end())
      out |= it->second;
    else if (token == "Space")
      out |= 0x20;
    else if (token.size() == 1)
      out |= static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(token[0])));
    else
      throw std::runtime_error("no Qt key for " + trigger);
    start = plus + 1;
  }
  return static_cast<std::int32_t>(out);
}

// Each entry's trigger_description is the override from triggers when its id has one, else the
// trigger it asked for; the result is floating, for the enclosing builder or g_variant_new to
// take.
GVariant* shortcut_list(const std::vector<FakeShortcutsPortal::Asked>& list,
                        const std::map<std::string, std::string>& triggers) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& a : list) {
    auto it = triggers.find(a.id);
    const std::string trigger = it == triggers.end() ? a.preferred_trigger : it->second;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description",
                          g_variant_new_string(a.description.c_str()));
    g_variant_builder_add(&props, "{sv}", "trigger_description",
                          g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&b, "(sa{sv})", a.id.c_str(), &props);
  }
  return g_variant_builder_end(&b);
}

}  // namespace

PrivateBus::PrivateBus() {
  const fs::path socket = dir_.path() / "bus";
  address_ = "unix:path=" + socket.string();
  // No service folders: a name nobody owns stays unowned, instead of starting the system's own
  // portal in its place.
  const fs::path config = dir_.path() / "bus.conf";
  // The policy lets any connection own any name and receive any message, so the portal can claim
  // both the portal name and org.kde.kglobalaccel.
  std::ofstream(config) << "<busconfig><type>session</type><listen>" << address_
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
  const fs::path log = dir_.path() / "daemon.log";
  daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address",
                                           "--config-file=" + config.string()},
                  log);
  // Ready once it prints its address. The socket's file is there before that, bound but not yet
  // listening: a client that connects then is refused.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls the log every 20 ms, and gives up with the log's contents when the daemon's wait reports
  // it finished or 30 seconds pass.
  while (paths::read_file(log).value_or("").find("guid=") == std::string::npos) {
    if (daemon_->wait_for(0ms) || std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("dbus-daemon did not start:\n" + paths::read_file(log).value_or(""));
    std::this_thread::sleep_for(20ms);
  }
  // Set only after the daemon has printed its address, so whatever reads the variable from here on
  // reaches a listening bus.
  env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
}

// Closes before dropping the reference, so the connection ends here rather than whenever its last
// other reference goes.
void BusClose::operator()(GDBusConnection* bus) const {
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

BusConnection connect_bus(const std::string& address) {
  // The flags make it authenticate as a client and register with the bus, which gives it a unique
  // name and lets it own names; on failure the result holds null.
  return BusConnection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
}

std::string portal_object_path(const std::string& sender, const std::string& kind,
                               const std::string& token) {
  // Drops the sender's first character and turns dots into underscores: sender ":1.42", kind
  // "request" and token "t1" give "/org/freedesktop/portal/desktop/request/1_42/t1".
  std::string name = sender.substr(1);
  for (char& c : name)
    if (c == '.') c = '_';
  return std::string(kPath) + "/" + kind + "/" + name + "/" + token;
}

PortalThread::PortalThread(const std::string& address, std::function<void(GDBusConnection*)> setup,
                           const std::string& name) {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::mutex m;
  std::condition_variable ready;
  bool owned = false;
  // The thread makes ctx_ its default before connecting, so the connection and every object setup
  // registers dispatch in this thread's loop. It borrows the constructor's locals, setup, address
  // and name included, and uses them only until it signals.
  thread_ = std::thread([&] {
    g_main_context_push_thread_default(ctx_);
    bus_ = connect_bus(address);
    setup(bus_.get());
    // The reply is released unread; whether the name was granted is not checked, and the
    // constructor returns either way.
    GVariant* r = g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    {
      // Told under the lock: the constructor, and `ready` with it, may end as soon as it hears.
      std::lock_guard lock(m);
      owned = true;
      ready.notify_one();
    }
    // Runs until the destructor quits the loop; the connection is then released on this thread,
    // before the context is popped.
    g_main_loop_run(loop_);
    bus_.reset();
    g_main_context_pop_thread_default(ctx_);
  });
  std::unique_lock lock(m);
  // Returns only after setup has run and the name request has been answered, so a test may call
  // the portal as soon as it is built.
  ready.wait(lock, [&] { return owned; });
}

PortalThread::~PortalThread() {
  // Quitting first lets the thread leave its loop and drop its connection; the loop and context
  // are released only after the join.
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void PortalThread::later(std::chrono::milliseconds delay, std::function<void()> fn) {
  // A one-shot timer in the portal's context: the callback runs once on the portal thread after
  // delay, in whole milliseconds, and the destroy function frees the heap copy of fn when the
  // source goes away. After attach the context holds its own reference, so this one is dropped.
  GSource* timer = g_timeout_source_new(guint(delay.count()));
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(timer, ctx_);
  g_source_unref(timer);
}

FakeShortcutsPortal::FakeShortcutsPortal(const std::string& bus_address) {
  // Parsed before the thread starts, since setup reads its interfaces.
  info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  thread_.emplace(bus_address, [this](GDBusConnection* bus) {
    bus_ = bus;
    // Static because GDBus keeps this address for as long as the object stays registered; method
    // calls land in on_call and property reads in on_property.
    static const GDBusInterfaceVTable vtable{
        &FakeShortcutsPortal::on_call, &FakeShortcutsPortal::on_property, nullptr, {}};
    g_dbus_connection_register_object(bus, kPath, info_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    // Also owns org.kde.kglobalaccel, the name under which the component objects made later by
    // CreateSession are reached.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.kglobalaccel", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (r) g_variant_unref(r);
  });
}

FakeShortcutsPortal::~FakeShortcutsPortal() {
  // The thread stops first, so no callback can still be reading info_ when it is released.
  thread_.reset();
  g_dbus_node_info_unref(info_);
}

void FakeShortcutsPortal::script_bind(unsigned code, std::map<std::string, std::string> triggers) {
  std::lock_guard lock(mutex_);
  // A nonzero code is sent as the Response's code with an empty result dictionary; zero sends the
  // shortcuts.
  bind_code_ = code;
  triggers_ = std::move(triggers);
}

bool FakeShortcutsPortal::wait_binds(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts every BindShortcuts call, refused ones included; false means fewer than count had
  // arrived when limit ran out.
  return changed_.wait_for(lock, limit, [&] { return binds_.size() >= count; });
}

std::vector<std::vector<FakeShortcutsPortal::Asked>> FakeShortcutsPortal::binds() {
  std::lock_guard lock(mutex_);
  return binds_;
}

void FakeShortcutsPortal::script_reads(Reads reads) {
  std::lock_guard lock(mutex_);
  reads_ = reads;
}

std::vector<std::vector<FakeShortcutsPortal::Asked>> FakeShortcutsPortal::created() {
  std::lock_guard lock(mutex_);
  return created_;
}

std::vector<std::string> FakeShortcutsPortal::sessions() {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<std::string> FakeShortcutsPortal::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FakeShortcutsPortal::on_accel_call(GDBusConnection*, const gchar*, const gchar* path,
                                        const gchar*, const gchar*, GVariant*,
                                        GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeShortcutsPortal*>(data);
  // The path's tail after "/component/" is the component's name, which is the session token it was
  // made for.
  const std::string name = std::string(path).substr(std::string("/component/").size());
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(ssssssaiai)"));
  std::lock_guard lock(self->mutex_);
  // Each shortcut is listed with its id as both its names, the component name twice, a fixed
  // context and at most one Qt key; a shortcut without a key sends an empty key list. operator[]
  // leaves an empty entry for a name not seen before.
  for (const auto& [id, key] : self->components_[name]) {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("ai"));
    if (!key.empty()) g_variant_builder_add(&keys, "i", qt_key(key));
    g_variant_builder_add(&list, "(ssssss@ai@ai)", id.c_str(), id.c_str(), name.c_str(),
                          name.c_str(), "default", "Default Context", g_variant_builder_end(&keys),
                          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0));
  }
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(@a(ssssssaiai))", g_variant_builder_end(&list)));
}

GVariant* FakeShortcutsPortal::on_property(GDBusConnection*, const gchar*, const gchar*,
                                           const gchar*, const gchar* name, GError**, gpointer) {
  // Reports version 1; any other property name yields null.
  return g_strcmp0(name, "version") == 0 ? g_variant_new_uint32(1) : nullptr;
}

void FakeShortcutsPortal::on_call(GDBusConnection*, const gchar* sender, const gchar* path,
                                  const gchar*, const gchar* method, GVariant* params,
                                  GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeShortcutsPortal*>(data);
  // Close comes from session objects, which are registered below with this same handler; the path
  // is recorded and the session stops counting as open for press().
  if (g_strcmp0(method, "Close") == 0) {
    {
      std::lock_guard lock(self->mutex_);
      self->closed_.push_back(path);
      std::erase(self->open_, std::string(path));
    }
    self->changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (g_strcmp0(method, "CreateSession") == 0) {
    GVariant* options = g_variant_get_child_value(params, 0);
    const std::string request =
        portal_object_path(sender, "request", option(options, "handle_token"));
    const std::string session =
        portal_object_path(sender, "session", option(options, "session_handle_token"));
    // The shortcuts the program carried in CreateSession's options; a missing or wrongly typed
    // entry gives an empty list.
    GVariant* carried = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    std::vector<Asked> created = read_list(carried);
    if (carried) g_variant_unref(carried);
    const std::string token = option(options, "session_handle_token");
    g_variant_unref(options);
    Reads reads = Reads::kBind;
    bool new_component = false;
    {
      std::lock_guard lock(self->mutex_);
      // The mode is read once under the lock and used for the whole answer, so a script_reads from
      // the test thread during the call cannot mix two modes.
      reads = self->reads_;
      self->created_.push_back(created);
      if (reads == Reads::kCreateSession) {
        for (auto& a : created) a.preferred_trigger = plasma_form(a.preferred_trigger);
        // The answer repeats what was asked, whatever the component got.
        self->bound_[session] = created;
        // A program outside a sandbox gets the component named after its session token.
        new_component = !self->components_.contains(token);
        // new_component was decided before this operator[] adds the entry, so only a token's first
        // session registers its component object.
        auto& component = self->components_[token];
        for (const auto& a : created) {
          // An id the component already has keeps its key; a new one gets its converted trigger
          // unless any component, this one included, already holds that key, and then it gets
          // none. Example: token A asks ("x", "CTRL+space") and gets "Ctrl+Space"; token B then
          // asking ("y", "CTRL+space") gets "".
          if (std::ranges::find(component, a.id, &std::pair<std::string, std::string>::first) !=
              component.end())
            continue;  // it keeps the key it has
          bool taken = false;
          for (const auto& [name, keys] : self->components_)
            for (const auto& [id, key] : keys) taken = taken || key == a.preferred_trigger;
          component.emplace_back(a.id, taken ? std::string() : a.preferred_trigger);
        }
        self->component_of_[session] = token;
      }
      self->open_.push_back(session);
    }
    // Registered outside the lock, at "/component/<token>" with the Component interface, so
    // allShortcutInfos reaches on_accel_call.
    if (new_component) {
      static const GDBusInterfaceVTable accel{
          &FakeShortcutsPortal::on_accel_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(self->bus_, ("/component/" + token).c_str(),
                                        self->info_->interfaces[3], &accel, self, nullptr, nullptr);
    }
    // The session object, which the program closes when it is done with it; a closed one's name
    // may be made again.
    static const GDBusInterfaceVTable closing{&FakeShortcutsPortal::on_call, nullptr, nullptr, {}};
    // Registering a second object for the same path and interface fails, so a session path made
    // again first drops the old registration.
    if (auto it = self->objects_.find(session); it != self->objects_.end())
      g_dbus_connection_unregister_object(self->bus_, it->second);
    self->objects_[session] = g_dbus_connection_register_object(
        self->bus_, session.c_str(), self->info_->interfaces[1], &closing, self, nullptr, nullptr);
    {
      std::lock_guard lock(self->mutex_);
      self->sessions_.push_back(session);
    }
    // The method reply carries the request path first; the Response signal to the sender on that
    // path follows it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "session_handle",
                          g_variant_new_string(session.c_str()));
    // kBind puts no shortcuts in the result, kCreateSession the converted list that was asked for,
    // and any other mode an empty list.
    if (reads != Reads::kBind)
      g_variant_builder_add(
          &results, "{sv}", "shortcuts",
          shortcut_list(reads == Reads::kCreateSession ? created : std::vector<Asked>{}, {}));
    self->respond(sender, request, 0, g_variant_builder_end(&results));
    return;
  }
  // BindShortcuts
  const gchar* session = nullptr;
  GVariant* list = nullptr;
  const gchar* parent = nullptr;
  GVariant* options = nullptr;
  // session and parent are borrowed from params, which outlives this call; list and options are
  // new references, released below.
  g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &list, &parent, &options);
  const std::string request =
      portal_object_path(sender, "request", option(options, "handle_token"));
  std::vector<Asked> asked = read_list(list);
  g_variant_unref(list);
  g_variant_unref(options);
  bool refused = false;
  {
    std::lock_guard lock(self->mutex_);
    // In the CreateSession mode the call is still recorded, then refused with AccessDenied and no
    // Response signal.
    refused = self->reads_ == Reads::kCreateSession;
    if (refused) self->binds_.push_back(asked);
  }
  if (refused) {
    self->changed_.notify_all();
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.AccessDenied", "Invalid session");
    return;
  }
  unsigned code = 0;
  std::map<std::string, std::string> triggers;
  {
    std::lock_guard lock(self->mutex_);
    code = self->bind_code_;
    triggers = self->triggers_;
    self->binds_.push_back(asked);
    // Only kBind stores what this call asked; in other modes the answer is what CreateSession
    // stored for the session, or an empty list when nothing was stored.
    if (self->reads_ == Reads::kBind) self->bound_[session] = asked;
    // The others answer with what the session holds, whatever this call asked for.
    asked = self->bound_[session];
  }
  self->changed_.notify_all();
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // triggers override single trigger descriptions by id; a nonzero code sends the Response with an
  // empty dictionary.
  if (code == 0)
    g_variant_builder_add(&results, "{sv}", "shortcuts", shortcut_list(asked, triggers));
  self->respond(sender, request, code, g_variant_builder_end(&results));
}

void FakeShortcutsPortal::respond(const std::string& sender, const std::string& path, unsigned code,
                                  GVariant* results) {
  // The Response goes only to the calling connection, not to every listener.
  g_dbus_connection_emit_signal(bus_, sender.c_str(), path.c_str(),
                                "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(u@a{sv})", code, results), nullptr);
}

void FakeShortcutsPortal::emit(const char* member, GVariant* params) {
  // Carries the signal to the portal thread; params is sunk below so the floating variant stays
  // owned until the destroy function unrefs it.
  struct Signal {
    FakeShortcutsPortal* self;
    std::string member;
    GVariant* params;
  };
  // From the portal's own thread, where its connection lives.
  g_main_context_invoke_full(
      thread_->context(), G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Signal*>(p);
        // No destination: every connection subscribed to the portal path receives it.
        g_dbus_connection_emit_signal(s->self->bus_, nullptr, kPath, kInterface, s->member.c_str(),
                                      s->params, nullptr);
        return G_SOURCE_REMOVE;
      },
      new Signal{this, member, g_variant_ref_sink(params)},
      [](gpointer p) {
        auto* s = static_cast<Signal*>(p);
        g_variant_unref(s->params);
        delete s;
      });
}

void FakeShortcutsPortal::key(const std::string& session, const std::string& id, bool pressed) {
  // The timestamp is always 0 and the options dictionary empty.
  emit(pressed ? "Activated" : "Deactivated",
       g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64(0),
                     g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
}

void FakeShortcutsPortal::change(const std::string& session, const std::string& id,
                                 const std::string& trigger) {
  std::vector<Asked> list;
  {
    std::lock_guard lock(mutex_);
    // operator[] yields an empty list for a session nothing was stored for, and the signal then
    // lists no shortcuts.
    list = bound_[session];
  }
  // Sends the session's whole bound list, with only id's trigger description replaced, by trigger
  // exactly as given.
  emit("ShortcutsChanged",
       g_variant_new("(o@a(sa{sv}))", session.c_str(), shortcut_list(list, {{id, trigger}})));
}

bool FakeShortcutsPortal::press(const std::string& trigger, bool pressed) {
  // Converted first because components hold keys in converted form: "CTRL+space" matches a held
  // "Ctrl+Space".
  const std::string keys = plasma_form(trigger);
  std::vector<std::pair<std::string, std::string>> to;  // session, shortcut
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [component, shortcuts] : components_)
      for (const auto& [id, key] : shortcuts) {
        // Every open session of the component holding the key is told; the result is true when any
        // component holds the key, even if no open session receives a signal.
        if (key != keys) continue;
        held = true;
        for (const auto& [session, of] : component_of_)
          if (of == component && std::ranges::find(open_, session) != open_.end())
            to.emplace_back(session, id);
      }
  }
  // Sent after the lock is released; emit only queues each signal for the portal thread.
  for (const auto& [session, id] : to) key(session, id, pressed);
  return held;
}

std::vector<std::string> FakeShortcutsPortal::components() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Names come out in the map's sorted order.
  for (const auto& [name, keys] : components_) out.push_back(name);
  return out;
}

void FakeShortcutsPortal::hold(const std::string& component, const std::string& id,
                               const std::string& key) {
  std::lock_guard lock(mutex_);
  // Adds a key with no session, so it only occupies the key: a later CreateSession asking for it
  // gets none. The key is compared as given, so it must already be in converted form, and the same
  // id may be added twice.
  components_[component].emplace_back(id, key);
}

}  // namespace tolm::test

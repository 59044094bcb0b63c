#include "tests/e2e/control_server.h"

#include <gdk/gdkx.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "shell/bridge_message.h"
#include "shell/page_call.h"
#include "shell/window_gtk.h"

namespace tolm::test::host {

namespace {

using json::Json;

// One accepted control connection. Its descriptor closes when the last holder lets go: the
// serving thread, each request waiting on the main thread, and each script still running in a
// page. A reply that comes after the test hung up then goes to the dead socket, never to
// whatever descriptor the process opened next under the same number (an eventfd, a D-Bus or
// engine socket).
struct Connection {
  explicit Connection(int f) : fd(f) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  const int fd;
};
using ConnectionRef = std::shared_ptr<const Connection>;

void write_line(const ConnectionRef& conn, const Json& j) {
  const int fd = conn->fd;
  std::string s = json::dump_compact(j) + "\n";
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Posts one bridge call with the page's own key, as the page's bridge does.
constexpr const char* kCallBody =
    "const key = window.__TOLM__ ? window.__TOLM__.key : '';\n"
    "const r = await window.webkit.messageHandlers.tolm.postMessage("
    "{cmd, args: JSON.parse(args), key});\n"
    "return typeof r === 'string' ? r : JSON.stringify(r);";

// Records every event the shell hands to the page (each batch given to window.__tolmDeliver,
// passed on to the page's own handler once it has set one), and lets a request wait for one.
constexpr const char* kRecorder = R"js((function () {
  if (window.top !== window || window.__tolmTest) return;
  const seen = [];
  const waiters = new Set();
  let inner = window.__tolmDeliver;
  function recorder(batch) {
    for (const [event, payload, target] of batch) seen.push({event, payload, target: target ?? null});
    for (const w of [...waiters]) w();
    if (typeof inner === 'function') return inner(batch);
  }
  Object.defineProperty(window, '__tolmDeliver', {configurable: true,
    get() { return recorder; },
    set(fn) { inner = fn; }});
  const named = (name) => seen.filter((s) => !name || s.event === name);
  Object.defineProperty(window, '__tolmTest', {value: Object.freeze({
    events: named,
    wait: (name, count, ms) => new Promise((resolve, reject) => {
      let timer;
      const check = () => {
        const m = named(name);
        if (m.length < count) return false;
        clearTimeout(timer);
        waiters.delete(check);
        resolve(m[count - 1]);
        return true;
      };
      if (check()) return;
      timer = setTimeout(() => { waiters.delete(check); reject(new Error('no event ' + name)); }, ms);
      waiters.add(check);
    }),
  })});
})();)js";

constexpr const char* kEventsBody =
    "if (!window.__tolmTest) return 'null';\n"
    "return JSON.stringify(window.__tolmTest.events(event));";
constexpr const char* kWaitEventBody =
    "if (!window.__tolmTest) throw new Error('no event recorder in this page');\n"
    "return JSON.stringify(await window.__tolmTest.wait(event, Number(count), Number(ms)));";

// Values crossing from the page lose their key order; the bodies of our own requests answer
// JSON text instead, which keeps it.
void install_recorder(WebKitWebView* view) {
  webkit_web_view_evaluate_javascript(view, kRecorder, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// The configured windows have begun loading already. Later documents get the recorder from
// the user script; the one in flight may have been set up before it, so it gets it when it
// commits (the recorder installs itself once per document).
void install_recorders(WebKitWebView* view) {
  WebKitUserScript* script =
      webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED) install_recorder(v);
                   }),
                   nullptr);
  install_recorder(view);
}

struct JsCall {
  ConnectionRef conn;
  Json id;
  bool text = false;
};

void on_js_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
  GError* err = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  Json reply = {{"id", call->id}};
  if (!v) {
    reply["err"] = err ? err->message : "unknown";
    if (err) g_error_free(err);
  } else {
    char* text = jsc_value_is_undefined(v)              ? nullptr
                 : call->text && jsc_value_is_string(v) ? jsc_value_to_string(v)
                                                        : jsc_value_to_json(v, 0);
    reply["ok"] = text ? Json::parse(text, nullptr, false) : Json(nullptr);
    g_free(text);
    g_object_unref(v);
  }
  write_line(call->conn, reply);
}

// Runs `body` in the page with string arguments (never script joined from strings).
void run_js(WebKitWebView* view, const std::string& body,
            const std::vector<std::pair<const char*, std::string>>& args, ConnectionRef conn,
            Json id, bool text = true) {
  GVariant* arguments = nullptr;
  if (!args.empty()) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    for (const auto& [name, value] : args) g_variant_dict_insert(&dict, name, "s", value.c_str());
    arguments = g_variant_dict_end(&dict);
  }
  shell::call_page_function(view, body, arguments, on_js_done,
                            new JsCall{std::move(conn), std::move(id), text});
}

Json window_list(shell::GtkApp& app) {
  Json out = Json::array();
  for (const auto& label : app.window_labels()) {
    auto* w = dynamic_cast<shell::GtkShellWindow*>(app.window(label));
    if (!w) continue;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
    auto visible = w->is_visible();
    out.push_back({{"label", label},
                   {"xid", gdk ? Json(GDK_WINDOW_XID(gdk)) : Json(nullptr)},
                   {"visible", visible && *visible}});
  }
  return out;
}

// Close requests seen by windows that `keep_on_close` holds; main thread only.
std::map<std::string, int> g_close_requests;

// The entries of the last context menu each window showed, as the shell left them (a menu the
// shell hid leaves none); main thread only.
std::map<std::string, Json> g_menus;

Json menu_entries(WebKitContextMenu* menu) {
  Json out = Json::array();
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      out.push_back("-");
    } else if (WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(item)) {
      out.push_back(menu_entries(sub));
    } else {
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
          out.push_back("back");
          break;
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
          out.push_back("forward");
          break;
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
          out.push_back("stop");
          break;
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
          out.push_back("reload");
          break;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
          out.push_back("copy");
          break;
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
          out.push_back("paste");
          break;
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
          out.push_back("select-all");
          break;
        default:
          out.push_back(static_cast<int>(webkit_context_menu_item_get_stock_action(item)));
      }
    }
  }
  return out;
}

void run_request(shell::GtkApp& app, const std::string& token, const ConnectionRef& conn,
                 const Json& req) {
  Json id = req.value("id", Json(nullptr));
  std::string op = req.value("op", "js");
  if (op == "token") return write_line(conn, {{"id", id}, {"ok", token}});
  if (op == "windows") return write_line(conn, {{"id", id}, {"ok", window_list(app)}});
  if (op == "emit") {
    auto payload = req.value("payload", Json(nullptr));
    std::string target = req.value("target", "");
    if (target.empty())
      app.emit(req.value("event", ""), payload);
    else
      app.emit_to(target, req.value("event", ""), payload);
    return write_line(conn, {{"id", id}, {"ok", nullptr}});
  }
  if (op == "quit") {
    write_line(conn, {{"id", id}, {"ok", nullptr}});
    app.quit(req.value("code", 0));
  }
  std::string label = req.value("label", "main");
  WebKitWebView* view = app.web_view(label);
  if (!view) return write_line(conn, {{"id", id}, {"err", "no window " + label}});
  if (op == "keep_on_close") {
    // Keeps the window on a close request and counts it, as a hide-on-close handler would.
    g_close_requests[label] = 0;
    app.window(label)->on_event([label](const shell::WindowEvent& e) {
      if (e.kind != shell::WindowEventKind::CloseRequested) return;
      ++g_close_requests[label];
      *e.prevent_close = true;
    });
  }
  if (op == "keep_on_close" || op == "close_requests")
    return write_line(conn, {{"id", id}, {"ok", g_close_requests[label]}});
  if (op == "context_menu") {
    // The last menu's entries, null when none was shown since the last ask.
    Json entries = g_menus.contains(label) ? g_menus[label] : Json(nullptr);
    g_menus.erase(label);
    return write_line(conn, {{"id", id}, {"ok", entries}});
  }
  if (op == "load_html") {
    // A page of our origin that carries no policy of its own: only the engine's request filter
    // stands between it and the network.
    webkit_web_view_load_html(view, req.value("html", "").c_str(), "tolm://localhost/");
    return write_line(conn, {{"id", id}, {"ok", nullptr}});
  }
  if (op == "js") return run_js(view, req.value("js", ""), {}, conn, std::move(id), false);
  if (op == "events")
    return run_js(view, kEventsBody, {{"event", req.value("event", "")}}, conn, std::move(id));
  if (op == "wait_event") {
    return run_js(view, kWaitEventBody,
                  {{"event", req.value("event", "")},
                   {"count", std::to_string(req.value("count", 1))},
                   {"ms", std::to_string(req.value("limit_ms", 30000))}},
                  conn, std::move(id));
  }
  if (op == "call") {
    std::string args = json::dump_compact(req.value("args", Json::object()));
    return run_js(view, kCallBody, {{"cmd", req.value("cmd", "")}, {"args", args}}, conn,
                  std::move(id));
  }
  write_line(conn, {{"id", id}, {"err", "unknown op " + op}});
}

// Serves one connection at a time: requests are lines of JSON, answered in completion order.
void serve(shell::GtkApp* app, std::string path, std::string token) {
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 4) != 0)
    return;
  while (true) {
    int accepted = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) continue;
    auto conn = std::make_shared<const Connection>(accepted);
    const int fd = conn->fd;
    std::string buf;
    char chunk[4096];
    while (true) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        Json req = Json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        if (req.is_discarded()) continue;
        shell::post_to_main([app, conn, req, token] {
          // A field of the wrong type answers an error instead of taking the host down.
          try {
            run_request(*app, token, conn, req);
          } catch (const json::Json::exception& e) {
            Json id = req.is_object() ? req.value("id", Json(nullptr)) : Json(nullptr);
            write_line(conn, {{"id", id}, {"err", std::string("bad request: ") + e.what()}});
          }
        });
      }
    }
    // Requests still queued or running hold the connection; the last one closes it.
  }
}

}  // namespace

Result<> start_control(shell::GtkApp& app) {
  const char* path = std::getenv("TOLM_TEST_CONTROL");
  if (!path) return fail("TOLM_TEST_CONTROL is not set");
  // A memory bench streams thousands of events that a recorder would keep: it runs without.
  const bool record = std::getenv("TOLM_TEST_NO_RECORDER") == nullptr;
  for (const auto& label : app.window_labels()) {
    WebKitWebView* view = app.web_view(label);
    if (record) install_recorders(view);
    g_signal_connect_data(
        view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                       gpointer data) -> gboolean {
          g_menus[*static_cast<std::string*>(data)] = menu_entries(menu);
          return FALSE;
        }),
        new std::string(label), [](gpointer d, GClosure*) { delete static_cast<std::string*>(d); },
        G_CONNECT_AFTER);
  }
  // Tells a test which copy answers: the same process gets a new token each time it re-executes.
  std::thread(serve, &app, std::string(path), shell::bridge::make_invoke_key()).detach();
  return {};
}

}  // namespace tolm::test::host

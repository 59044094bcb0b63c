#include "tests/e2e/control_server.h"

#include <gdk/gdkx.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "base/json.h"
#include "shell/bridge_message.h"
#include "shell/window_gtk.h"

namespace tolm::test::host {

namespace {

using json::Json;

void write_line(int fd, const Json& j) {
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
    "return typeof r === 'string' ? JSON.parse(r) : r;";

struct JsCall {
  int fd;
  Json id;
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
    char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
    reply["ok"] = text ? Json::parse(text, nullptr, false) : Json(nullptr);
    g_free(text);
    g_object_unref(v);
  }
  write_line(call->fd, reply);
}

// Runs `body` in the page with string arguments (never script joined from strings).
void run_js(WebKitWebView* view, const std::string& body,
            const std::vector<std::pair<const char*, std::string>>& args, int fd, Json id) {
  GVariant* arguments = nullptr;
  if (!args.empty()) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    for (const auto& [name, value] : args) g_variant_dict_insert(&dict, name, "s", value.c_str());
    arguments = g_variant_dict_end(&dict);
  }
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, arguments, nullptr,
                                                 nullptr, nullptr, on_js_done,
                                                 new JsCall{fd, std::move(id)});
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

void run_request(shell::GtkApp& app, const std::string& token, int fd, const Json& req) {
  Json id = req.value("id", Json(nullptr));
  std::string op = req.value("op", "js");
  if (op == "token") return write_line(fd, {{"id", id}, {"ok", token}});
  if (op == "windows") return write_line(fd, {{"id", id}, {"ok", window_list(app)}});
  if (op == "emit") {
    auto payload = req.value("payload", Json(nullptr));
    std::string target = req.value("target", "");
    if (target.empty())
      app.emit(req.value("event", ""), payload);
    else
      app.emit_to(target, req.value("event", ""), payload);
    return write_line(fd, {{"id", id}, {"ok", nullptr}});
  }
  if (op == "quit") {
    write_line(fd, {{"id", id}, {"ok", nullptr}});
    app.quit(req.value("code", 0));
  }
  std::string label = req.value("label", "main");
  WebKitWebView* view = app.web_view(label);
  if (!view) return write_line(fd, {{"id", id}, {"err", "no window " + label}});
  if (op == "js") return run_js(view, req.value("js", ""), {}, fd, std::move(id));
  if (op == "call") {
    std::string args = json::dump_compact(req.value("args", Json::object()));
    return run_js(view, kCallBody, {{"cmd", req.value("cmd", "")}, {"args", args}}, fd,
                  std::move(id));
  }
  write_line(fd, {{"id", id}, {"err", "unknown op " + op}});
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
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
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
        shell::post_to_main([app, fd, req, token] { run_request(*app, token, fd, req); });
      }
    }
    // Requests still in flight write to a closed descriptor number; keep it reserved.
    shell::post_to_main([fd] { ::close(fd); });
  }
}

}  // namespace

std::expected<void, std::string> start_control(shell::GtkApp& app) {
  const char* path = std::getenv("TOLM_TEST_CONTROL");
  if (!path) return std::unexpected("TOLM_TEST_CONTROL is not set");
  // Tells a test which copy answers: the same process gets a new token each time it re-executes.
  std::thread(serve, &app, std::string(path), shell::bridge::make_invoke_key()).detach();
  return {};
}

}  // namespace tolm::test::host

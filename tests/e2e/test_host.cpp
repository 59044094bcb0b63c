// The shell with a test driver: the same start-up as the program, plus a control socket (path in
// TOLM_TEST_CONTROL) through which a test runs JavaScript in a window's page and reads the
// result. Built for tests only; the program itself carries no such hook.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/json.h"
#include "shell/app.h"
#include "shell/app_gtk.h"

namespace {

using tolm::json::Json;

void write_line(int fd, const Json& j) {
  std::string s = tolm::json::dump_compact(j) + "\n";
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct JsCall {
  int fd;
  Json id;
};

void on_js_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                     res, &err);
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

void run_request(tolm::shell::GtkApp& app, int fd, const Json& req) {
  Json id = req.value("id", Json(nullptr));
  std::string op = req.value("op", "js");
  if (op == "labels") {
    write_line(fd, {{"id", id}, {"ok", app.window_labels()}});
    return;
  }
  if (op == "emit") {
    app.emit(req.value("event", ""), req.value("payload", Json(nullptr)));
    write_line(fd, {{"id", id}, {"ok", nullptr}});
    return;
  }
  std::string label = req.value("label", "main");
  WebKitWebView* view = app.web_view(label);
  if (!view) {
    write_line(fd, {{"id", id}, {"err", "no window " + label}});
    return;
  }
  std::string body = req.value("js", "");
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_js_done,
                                                 new JsCall{fd, id});
}

// Serves one connection at a time: requests are lines of JSON, answered in completion order.
void serve(tolm::shell::GtkApp* app, std::string path) {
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
        tolm::shell::post_to_main([app, fd, req] { run_request(*app, fd, req); });
      }
    }
    // Requests still in flight write to a closed descriptor number; keep it reserved.
    tolm::shell::post_to_main([fd] { ::close(fd); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  tolm::shell::ShellOptions options;
  options.args.assign(argv, argv + argc);
  options.invoke_handler = [](tolm::shell::InvokeCall& call) {
    if (call.command != "test_echo") return false;
    call.respond(call.args);
    return true;
  };
  options.setup = [](tolm::shell::App& app) -> std::expected<void, std::string> {
    const char* path = std::getenv("TOLM_TEST_CONTROL");
    if (!path) return std::unexpected("TOLM_TEST_CONTROL is not set");
    std::thread(serve, static_cast<tolm::shell::GtkApp*>(&app), std::string(path)).detach();
    return {};
  };
  return tolm::shell::run(std::move(options));
}

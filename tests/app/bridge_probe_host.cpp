// The program's own start-up (dispatcher, set-up hook) with a probe: once the set-up hook has
// run, it makes each call listed in the file named by argv[1] from the page of the named window,
// through the real bridge, prints the page's reply as one JSON line, and ends the process.
// Test-only; the program itself carries no such hook.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/setup.h"
#include "base/json.h"
#include "base/paths.h"
#include "shell/app.h"
#include "shell/app_gtk.h"

namespace {

using tolm::json::Json;

// Page script: not ready yet (answers null), or the bridge call's reply exactly as the shell
// sent it: JSON text.
constexpr const char* kProbe =
    "if (document.readyState !== 'complete' || location.origin !== 'tolm://localhost' ||\n"
    "    typeof window.__TOLM__ !== 'object') return null;\n"
    "return await window.webkit.messageHandlers.tolm.postMessage(\n"
    "    {cmd: call.cmd, args: call.args, key: window.__TOLM__.key});";

// How long the pages may take to load, from the set-up hook on: a few seconds on an idle
// machine, over 20 s with every core busy.
constexpr auto kPageLimit = std::chrono::seconds(120);

struct Probe {
  tolm::shell::GtkApp* app;
  std::vector<Json> calls;
  std::size_t next = 0;
  std::chrono::steady_clock::time_point deadline{};
};

void run_next(Probe* p);

void on_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  GError* err = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  Json reply;
  if (v) {
    char* text = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
    if (text) reply = Json::parse(text, nullptr, false);
    g_free(text);
    g_object_unref(v);
  }
  if (err) g_error_free(err);
  if (reply.is_null()) {
    if (std::chrono::steady_clock::now() > p->deadline) p->app->quit(3);
    g_timeout_add(
        50,
        [](gpointer d) -> gboolean {
          run_next(static_cast<Probe*>(d));
          return FALSE;
        },
        p);
    return;
  }
  std::printf("%s\n", tolm::json::dump_compact(reply).c_str());
  std::fflush(stdout);
  ++p->next;
  run_next(p);
}

void run_next(Probe* p) {
  if (p->next == p->calls.size()) p->app->quit(0);
  const Json& call = p->calls[p->next];
  WebKitWebView* view = p->app->web_view(call.value("label", "main"));
  if (!view) p->app->quit(4);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  std::string text = tolm::json::dump_compact(call);
  // The call goes in as a JSON text argument, parsed by the page.
  g_variant_dict_insert(&dict, "callText", "s", text.c_str());
  std::string body = std::string("const call = JSON.parse(callText);\n") + kProbe;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, g_variant_dict_end(&dict),
                                                 nullptr, nullptr, nullptr, on_done, p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto text = tolm::paths::read_file(argv[1]);
  if (!text) return 2;
  auto calls = tolm::json::parse_strict(*text);
  if (!calls || !calls->is_array()) return 2;

  // As the program's entry does: before the shell makes the app-data folder.
  tolm::app::migrate_app_data();
  auto options = tolm::app::program_options({argv[0]});
  options.web_extensions_dir = TOLM_WEB_EXTENSIONS_DIR;
  auto setup = options.setup;
  auto* probe = new Probe{nullptr, std::vector<Json>(calls->begin(), calls->end())};
  options.setup = [setup,
                   probe](tolm::shell::App& app) -> tolm::Result<tolm::shell::InvokeHandler> {
    auto handler = TRY(setup(app));
    probe->app = static_cast<tolm::shell::GtkApp*>(&app);
    probe->deadline = std::chrono::steady_clock::now() + kPageLimit;
    run_next(probe);
    return handler;
  };
  return tolm::shell::run(std::move(options));
}

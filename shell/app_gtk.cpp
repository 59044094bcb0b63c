#include "shell/app_gtk.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "base/desktop.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/rt.h"
#include "base/sandbox.h"
#include "shell/acl.h"
#include "shell/asset_response.h"
#include "shell/clipboard_gtk.h"
#include "shell/context_menu_gtk.h"
#include "shell/engine_options.h"
#include "shell/hotkeys_x11.h"
#include "shell/page_bridge.h"
#include "shell/plugins.h"
#include "shell/restart.h"
#include "shell/tray_gtk.h"
#include "shell/update_journal.h"
#include "shell/web_extensions.h"
#include "web/assets/asset_table.h"
#include "web/config.h"

namespace tolm::shell {

namespace {

constexpr std::string_view kLog = "tavik: ";
GtkApp* g_app = nullptr;  // main thread only
pthread_t g_main_thread;

// The network process holds the web storage files and ends within a second even on a loaded
// machine; web processes can take longer there but hold nothing the new copy needs. The limit
// only keeps a stuck one from holding the restart.
constexpr auto kEngineExitLimit = std::chrono::seconds(5);

// The request filter lets a page keep its web process's freed memory while an answer streams,
// through the allocator's switch that it looks up in the engine (no interface of the engine's:
// another build may lack it). The web processes load the same engine as this process.
void log_heap_hold() {
  const bool offered = dlsym(RTLD_DEFAULT, "pas_scavenger_suspend") != nullptr &&
                       dlsym(RTLD_DEFAULT, "pas_scavenger_resume") != nullptr;
  log::line(kLog, offered ? "the engine's allocator switch (pas_scavenger_suspend/resume) is "
                            "there: pages keep their freed memory while an answer streams"
                          : "the engine has no allocator switch (pas_scavenger_suspend/resume): "
                            "pages hand freed memory back while an answer streams");
}

bool is_main_thread() {
  return pthread_equal(pthread_self(), g_main_thread);
}

// Runs the loop's pending work for a while without returning to it.
void pump_for(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
}

[[noreturn]] void fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
  std::fflush(stderr);
  _exit(101);
}

// Switches one of the engine's tunable features; a name this engine does not know is left alone.
void set_engine_feature(WebKitSettings* settings, std::string_view name, bool on) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (name == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, on);
      break;
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

GtkApp::GtkApp(ShellOptions options, std::filesystem::path app_data,
               std::unique_ptr<SingleInstance> instance, std::filesystem::path executable,
               bool persistent)
    : options_(std::move(options)),
      app_data_(std::move(app_data)),
      executable_(std::move(executable)),
      instance_(std::move(instance)),
      bridge_([this](InvokeCall& call) { route(call); },
              [this](std::string_view label) { outboxes_.flush(label); }) {
  if (!options_.updater.endpoint.empty()) {
    auto settings = options_.updater;
    if (settings.current_version.empty()) settings.current_version = web::config::kVersion;
    // The file a restart executes is the one an update replaces.
    if (settings.target.empty()) settings.target = executable_;
    updater_ = std::make_unique<updater::Service>(std::move(settings), http::remote_client());
  }
  // One persistent store for every view: web storage is shared and survives restarts. Where
  // the folder cannot be written it lives in memory: the pages work, and forget at the end.
  if (persistent) {
    auto data = (app_data_ / "webdata").string();
    auto cache = (app_data_ / "webcache").string();
    data_manager_ = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                    "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data_manager_ = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data_manager_);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  log::line(kLog, describe_engine_options());
  // The web process sandbox needs unprivileged user namespaces; as root in a container they are
  // often missing, and a sandbox that cannot start leaves every window blank.
  if (sandbox::sandbox_usable()) {
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
  } else {
    log::line(kLog, "web process sandbox unavailable here; running web content without it");
  }
  // The web processes load a copy made now: one started after an update replaced the files
  // under this program still gets the filter of its release.
  auto dir = web_extensions_dir(options_.web_extensions_dir, executable_);
  if (dir && instance_) dir = copy_web_extensions(*dir, instance_->folder());
  if (dir) {
    log_heap_hold();
    webkit_web_context_set_web_extensions_directory(context_, dir->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_, g_variant_new_string(std::string(web::config::kOrigin).c_str()));
  } else {
    log::line(kLog, fmt::format("{}; pages are held by their policy alone", dir.error().display()));
  }
  std::string scheme(web::config::kScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

GtkApp::~GtkApp() {
  windows_.clear();
  if (context_) g_object_unref(context_);
  if (data_manager_) g_object_unref(data_manager_);
}

Window* GtkApp::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WebKitWebView* GtkApp::web_view(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->web_view();
}

std::vector<std::string> GtkApp::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

Result<Window*> GtkApp::create_window(const WindowSpec& spec) {
  if (spec.label.empty()) return fail("a window needs a label");
  if (windows_.contains(spec.label))
    return fail(fmt::format("a window labelled {} already exists", spec.label));

  WebKitUserContentManager* ucm = bridge_.content_manager(spec.label);

  // Windows share one web process: a view related to an existing one joins its process and
  // context (the pages are all ours, and a process costs about 50 MB). The overlay alone has one
  // of its own, in the same context (see `own_process`). Windows draw in software: their pages
  // are small and mostly still, and the GPU path costs tens of MB per view.
  // A transparent page that paints translucent pixels keeps the GPU path: in software WebKit lays
  // each repaint over the last, so such pixels turn opaque after a few frames. That path is why
  // this process keeps the GL driver (with Mesa's LLVM, ~12 MB private) loaded while only
  // software windows are open: the engine lets a view use it only if GTK could make a GL
  // context when the first view was built, and GTK's GL on X11 loads the driver. The settings go
  // in at construction; changing the policy of a related view afterwards left its page blank.
  WebKitWebView* sibling = nullptr;
  for (const auto& [label, w] : windows_)
    if (!spec.own_process && !own_process_.contains(label)) {
      sibling = w->web_view();
      break;
    }
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, nullptr);
  // A page in a hidden window keeps its timers on time (the main window's page runs on while it
  // sits in the tray); the engine would otherwise hold them to whole seconds.
  set_engine_feature(settings, "HiddenPageDOMTimerThrottling", false);
  // The page reaches nothing but its own origin. The request filter sees every load, but not a
  // WebSocket and not the connections opened ahead of a load (the policy stops no preconnect
  // either), so the engine has those off; the page uses none of them.
  for (const char* feature :
       {"WebSocket", "LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch"})
    set_engine_feature(settings, feature, false);
  if (!spec.transparent || spec.opaque_page)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(
      sibling ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", sibling, "settings", settings,
                             "user-content-manager", ucm, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                             "user-content-manager", ucm, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);

  bridge_.listen(ucm, spec.label, view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // The page is loaded afresh rather than reloaded: the engine starts a reload after a crash in
  // a process of its own for each view, while a new load of a related view joins the process of
  // the view it is related to. Every view of the ended process gets here, so the pages that
  // shared it come back in one process again instead of one each.
  std::string url = fmt::format("{}/{}", web::config::kOrigin,
                                spec.url.starts_with('/') ? spec.url.substr(1) : spec.url);
  g_signal_connect_data(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer start) {
        log::line(kLog, fmt::format("web process ended ({}); reloading the page", int(reason)));
        const char* shown = webkit_web_view_get_uri(v);
        webkit_web_view_load_uri(v, shown && starts_with_origin(shown)
                                        ? shown
                                        : static_cast<std::string*>(start)->c_str());
      }),
      new std::string(url), [](gpointer s, GClosure*) { delete static_cast<std::string*>(s); },
      GConnectFlags(0));
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                  gpointer) -> gboolean {
                     log::line(kLog, fmt::format("page load failed: {}: {}", uri ? uri : "",
                                                 error ? error->message : ""));
                     return FALSE;
                   }),
                   nullptr);

  auto win = std::make_unique<GtkShellWindow>(spec, view);
  auto* raw = win.get();
  std::string label = spec.label;
  raw->set_on_destroyed([this, label] {
    // Destroyed from within its own signal: let GTK finish before the owner goes.
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto owned = std::move(it->second);
    windows_.erase(it);
    own_process_.erase(label);
    shell::post_to_main([w = std::shared_ptr<GtkShellWindow>(owned.release())] {});
  });
  windows_.emplace(label, std::move(win));
  if (spec.own_process) own_process_.insert(label);
  auto box = outboxes_.open(label, view);
  // The page keeps its own rectangle (the overlay saves it): tell it where its window went.
  raw->on_event([this, label, box, last_pos = Position{-1, -1},
                 last_size = Size{-1, -1}](const WindowEvent& e) mutable {
    if (e.kind == WindowEventKind::PageGone) {
      EventOutboxes::page_gone(box);
    } else if (e.kind == WindowEventKind::Destroyed) {
      outboxes_.close(label, box);
    } else if (e.kind == WindowEventKind::Moved && e.position != last_pos) {
      last_pos = e.position;
      outboxes_.deliver_to(label, kWindowMoved,
                           json::Json{{"x", e.position.x}, {"y", e.position.y}});
    } else if (e.kind == WindowEventKind::Resized && e.size != last_size) {
      last_size = e.size;
      outboxes_.deliver_to(label, kWindowResized,
                           json::Json{{"width", e.size.width}, {"height", e.size.height}});
    }
  });

  webkit_web_view_load_uri(view, url.c_str());
  return raw;
}

namespace {

Monitor monitor_of(GdkMonitor* monitor) {
  // GDK measures in its own scaled units.
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return Monitor{{r.x * scale, r.y * scale}, {r.width * scale, r.height * scale}, double(scale)};
}

}  // namespace

std::optional<Monitor> GtkApp::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor_at_point(display, 0, 0);
  if (!monitor) return std::nullopt;
  return monitor_of(monitor);
}

std::vector<Monitor> GtkApp::monitors() const {
  std::vector<Monitor> all;
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    // RandR's monitors, as the X server has them: GDK leaves out a monitor that has no output of
    // its own (one cut from a wide screen with `xrandr --setmonitor`).
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    int n = 0;
    XRRMonitorInfo* listed = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    const double scale = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
    for (int i = 0; i < n; ++i)
      all.push_back(
          Monitor{{listed[i].x, listed[i].y}, {listed[i].width, listed[i].height}, scale});
    if (listed) XRRFreeMonitors(listed);
    if (!all.empty()) return all;
  }
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) all.push_back(monitor_of(m));
  return all;
}

bool GtkApp::composited() const {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

Result<> GtkApp::create_configured_windows() {
  for (const auto& c : web::config::windows()) {
    if (!c.create) continue;
    WindowSpec spec = window_spec(c);
    if (spec.visible) to_show_.push_back({spec.label, spec.focus && spec.focusable});
    spec.visible = false;
    TRY(create_window(spec));
  }
  return {};
}

Result<> GtkApp::run_setup() {
  InvokeHandler handler;
  if (options_.setup) handler = TRY(options_.setup(*this));
  invoke_.set(std::move(handler));
  return {};
}

void GtkApp::show_configured_windows() {
  for (const auto& [label, focus] : std::exchange(to_show_, {})) {
    auto it = windows_.find(label);
    if (it != windows_.end()) it->second->map(focus);
  }
}

void GtkApp::handle_second_instance(const Handover& h) {
  if (options_.on_second_instance) {
    options_.on_second_instance(*this, h.args, h.cwd);
    return;
  }
  if (auto* w = window("main")) {
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  }
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  bool ours = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  std::string path;
  if (parsed) {
    char* plain = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
    if (plain) path = plain;
    g_free(plain);
    g_uri_unref(parsed);
  }
  std::optional<AssetResponse> found;
  if (ours && path.starts_with(GtkShellWindow::kBackdropPath)) {
    // A window's still picture, while that window lives.
    auto* app = static_cast<GtkApp*>(self);
    for (const auto& [label, w] : app->windows_)
      if (auto picture = w->backdrop_file(path)) {
        found = AssetResponse{std::string(path), std::move(*picture), "image/bmp", std::nullopt};
        break;
      }
  } else if (ours) {
    found = resolve_asset(web::embedded_assets(), path);
  }
  if (!found) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(found->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  auto* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(resp, found->mime.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (found->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", found->csp->c_str());
  soup_message_headers_append(headers, "Content-Type", found->mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_c ? uri_c : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (starts_with_origin(uri) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Any other origin is refused; a link the user follows opens in the browser instead.
  bool web = uri.starts_with("https://") || uri.starts_with("http://");
  bool followed =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (web && followed && webkit_navigation_action_is_user_gesture(action)) {
    if (auto opened = process::open_in_browser(uri); !opened)
      log::line(kLog, fmt::format("could not open link: {}", opened.error()));
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Alert and confirm boxes as native dialogs, answered without blocking the loop.
gboolean GtkApp::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  GtkWidget* box = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), std::string(web::config::kProductName).c_str());
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* sd = static_cast<WebKitScriptDialog*>(data);
                     if (webkit_script_dialog_get_dialog_type(sd) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
                     webkit_script_dialog_close(sd);
                     webkit_script_dialog_unref(sd);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   dialog);
  gtk_widget_show(box);
  return TRUE;
}

void GtkApp::route(InvokeCall& call) {
  if (acl::is_plugin_command(call.command)) {
    // Calls come only from our own pages: the bridge refused any other.
    if (auto ok = acl::check(call.command, call.window, true); !ok) {
      call.respond(std::unexpected(ok.error()));
      return;
    }
    if (run_plugin(*this, call)) return;
    if (options_.plugin_handler && options_.plugin_handler(call)) return;
    call.respond(fail(std::string(kNotSupported)));
    return;
  }
  invoke_(call);
}

void GtkApp::emit(std::string_view event, const json::Json& payload) {
  shell::post_to_main(
      [this, event = std::string(event), payload] { outboxes_.deliver("", event, payload); });
}

void GtkApp::emit_to(std::string_view label, std::string_view event, const json::Json& payload) {
  shell::post_to_main([this, label = std::string(label), event = std::string(event), payload] {
    // An event for a window that does not exist goes nowhere.
    if (windows_.contains(label)) outboxes_.deliver(label, event, payload);
  });
}

void GtkApp::post_to_main(std::move_only_function<void()> fn) {
  shell::post_to_main(std::move(fn));
}

OpResult GtkApp::add_tray(TraySpec spec) {
  return shell::add_tray(std::move(spec));
}

bool GtkApp::tray_shown() const {
  return shell::tray_shown();
}

void GtkApp::read_clipboard_text(ClipboardDone done) {
  shell::read_clipboard_text(std::move(done));
}

OpResult GtkApp::grab_hotkey(std::uint8_t modifiers, std::uint32_t keysym, HotkeyHandler handler) {
  return hotkeys_.grab(modifiers, keysym, std::move(handler));
}

OpResult GtkApp::ungrab_hotkeys() {
  return hotkeys_.ungrab_all();
}

void GtkApp::on_keyboard_change(std::function<void()> fn) {
  hotkeys_.on_keyboard_change(std::move(fn));
}

std::uint32_t GtkApp::layout_keysym(unsigned keycode) {
  return unshifted_keysym(keycode);
}

Result<std::unique_ptr<KeyReader>> GtkApp::open_key_reader() {
  return open_x11_key_reader();
}

bool GtkApp::desktop_shortcuts() {
  if (!portal_shortcuts_) {
    portal_shortcuts_.emplace();
    if (desktop::wayland_session())
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        if (PortalShortcuts::offered(bus))
          *portal_shortcuts_ = std::make_unique<PortalShortcuts>(bus);
        else
          g_object_unref(bus);
      }
  }
  return *portal_shortcuts_ != nullptr;
}

void GtkApp::bind_desktop_shortcuts(std::vector<DesktopShortcut> shortcuts,
                                    DesktopShortcutsBound bound, DesktopShortcutKey key) {
  if (desktop_shortcuts())
    (*portal_shortcuts_)->bind(std::move(shortcuts), std::move(bound), std::move(key));
}

void GtkApp::run_before_exit() {
  if (options_.before_exit && !before_exit_ran_.exchange(true)) options_.before_exit();
}

void GtkApp::quit(int code) {
  run_before_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void GtkApp::restart() {
  if (!is_main_thread()) {
    post_to_main([this] { restart(); });
    while (true) pause();
  }
  if (ending_.exchange(true)) exec_self();  // asked again while the first request winds down
  run_before_exit();
  // Let pending replies go out, then end the web processes cleanly: they hold the web storage
  // files and write them out when their views go. Only the engine's own processes are waited
  // for; other children (a compiler, a model server) are no business of the restart.
  pump_for(std::chrono::milliseconds(150));
  auto engine = restart::engine_children(::getpid());
  windows_.clear();
  g_clear_object(&context_);
  g_clear_object(&data_manager_);
  auto deadline = std::chrono::steady_clock::now() + kEngineExitLimit;
  while (std::chrono::steady_clock::now() < deadline &&
         !std::ranges::all_of(engine, restart::child_ended))
    pump_for(std::chrono::milliseconds(20));
  exec_self();
}

void GtkApp::exec_self() {
  if (instance_) instance_->release();
  std::fflush(stdout);
  std::fflush(stderr);
  // The program starts afresh: an action it was started with (`--action`) ran already.
  std::string name = options_.args.empty() ? std::string("tolm") : options_.args[0];
  char* argv[] = {name.data(), nullptr};
  ::execv(executable_.c_str(), argv);
  log::line(kLog, fmt::format("restart failed: {}", std::strerror(errno)));
  _exit(1);
}

// ---- process entry --------------------------------------------------------------------------

namespace {

struct ConfigResult {
  bool ok = false;
  bool panicked = false;
};

void* build_configuration(void* out) {
  auto* r = static_cast<ConfigResult*>(out);
  try {
    const auto& assets = web::embedded_assets();
    if (!assets.find("/index.html")) throw std::runtime_error("the page has no /index.html");
    (void)web::config::windows();
    (void)acl::allowed_commands();
    r->ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolm: building the application context panicked: %s\n", e.what());
    r->panicked = true;
  }
  return nullptr;
}

}  // namespace

int run(ShellOptions options) {
  g_main_thread = pthread_self();
  // Before anything can replace the file: a restart after an update runs what is installed now.
  auto executable = restart::installed_path();
  // Global hotkeys, keep-above and placement need X11, also under XWayland.
  setenv("GDK_BACKEND", "x11", 1);
  export_engine_options();

  ConfigResult config;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_configuration, &config) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (config.panicked) {
    std::fflush(stderr);
    _exit(101);
  }

  Handover handover;
  handover.args = options.args;
  if (char* cwd = getcwd(nullptr, 0)) {
    handover.cwd = cwd;
    free(cwd);
  }
  auto instance = SingleInstance::acquire(SingleInstance::default_runtime_dir(),
                                          std::string(web::config::kIdentifier), handover);
  if (!instance)
    fatal(fmt::format("error while running the Tolm application: single instance: {}",
                      instance.error()));
  if (instance->first == SingleInstance::Role::Secondary) return 0;
  // An update that did not end (the process killed, the machine gone down) is finished or taken
  // back before any file of the install is used; the lock keeps another copy from doing the same.
  if (auto recovered = updater::recover_update(executable); !recovered)
    log::line(kLog, recovered.error().display());
  else if (*recovered)
    log::line(kLog, **recovered);

  // The web process sandbox's probe starts a program and waits for it: it runs while the toolkit
  // starts, and the web context asks for its answer.
  (void)rt::blocking([] { return sandbox::sandbox_usable(); });
  // The forced-hotkey reader talks to the X server from a thread of its own.
  init_x11_threads();
  // The windows' class, which the desktop entry names so that a dock groups them under it,
  // whatever the executable's file is called.
  gdk_set_program_class(std::string(web::config::kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr))
    fatal("error while running the Tolm application: cannot open the display");

  {
    auto icon = web::config::default_window_icon();
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, web::config::kIconSize,
                                  web::config::kIconSize, web::config::kIconSize * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  auto data = paths::app_data_dir();
  if (!data) fatal(fmt::format("error while running the Tolm application: {}", data.error()));
  // A folder that cannot be written (a read-only file system, another owner) costs history and
  // saved settings, not the program.
  bool writable = true;
  if (auto made = paths::create_owned_private_dir(*data); !made) {
    log::line(kLog, fmt::format("app-data folder {} cannot be used ({}): running without history, "
                                "and settings last only until the program ends",
                                data->string(), made.error()));
    writable = false;
  }

  auto* raw_instance = instance->second.get();
  // Lives until the process ends through quit or restart.
  g_app = new GtkApp(std::move(options), *data, std::move(instance->second), std::move(executable),
                     writable);
  raw_instance->serve([](Handover h) {
    shell::post_to_main([h = std::move(h)] { g_app->handle_second_instance(h); });
  });

  shell::post_to_main([] {
    if (auto made = g_app->create_configured_windows(); !made)
      fatal(fmt::format("error while running the Tolm application: {}", made.error()));
    if (auto done = g_app->run_setup(); !done)
      fatal(fmt::format("Failed to setup app: {}", done.error()));
    // Only now: what set-up puts in place is there once a window can be seen. A hotkey pressed
    // as soon as the main window appeared, before its grab was taken, went to that window and
    // was lost; a busy machine made that gap long.
    g_app->show_configured_windows();
  });
  gtk_main();
  g_app->quit(0);
  return 0;
}

}  // namespace tolm::shell

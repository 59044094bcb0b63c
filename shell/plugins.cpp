/*
 * Answers the page calls meant for the shell's own services: acl::split yields a service and a
 * command name, and run_plugin serves app metadata, events, window queries and changes, the file
 * dialog, updates, resources and restart. Most branches build a Reply that is answered at the end;
 * the dialog and restart branches answer or hand over the responder themselves and return early,
 * as does the updater when its handle accepts the call. A false return leaves the call for the
 * caller to answer.
 */
#include "shell/plugins.h"

#include <atomic>
#include <cmath>

#include "base/error.h"
#include "shell/acl.h"
#include "shell/app_gtk.h"
#include "shell/dialog_gtk.h"
#include "shell/window_gtk.h"
#include "web/config.h"

namespace tolm::shell {

namespace {

using Reply = Result<json::Json>;

// The call's string `label` argument names the target window; without one, or with a non-string
// value, the calling window is meant.
std::string target_label(const InvokeCall& call) {
  if (call.args.is_object()) {
    auto it = call.args.find("label");
    if (it != call.args.end() && it->is_string()) return it->get<std::string>();
  }
  return call.window;
}

// Accepts {width,height} / {x,y}, optionally wrapped as {"Physical": {...}}, {"Logical": {...}}
// or {type, data}; logical values are scaled to physical pixels.
std::optional<std::pair<double, double>> read_pair(const json::Json& args, const char* a,
                                                   const char* b, double scale) {
  // Example: {"value":{"type":"Logical","data":{"width":400,"height":300}}} at scale 2 gives (800,
  // 600), {"value":{"Physical":{"x":10,"y":20}}} gives (10, 20), and without `value` the fields
  // are read from the arguments themselves.
  if (!args.is_object()) return std::nullopt;
  const json::Json* v = &args;
  if (auto it = args.find("value"); it != args.end()) v = &*it;
  bool logical = false;
  if (v->is_object()) {
    if (auto t = v->find("type"); t != v->end() && t->is_string()) {
      // Any type other than Logical counts as physical; without `data` the fields are looked for
      // beside `type`.
      logical = *t == "Logical";
      if (auto d = v->find("data"); d != v->end()) v = &*d;
    } else if (auto p = v->find("Physical"); p != v->end()) {
      v = &*p;
    } else if (auto l = v->find("Logical"); l != v->end()) {
      v = &*l;
      logical = true;
    }
  }
  if (!v->is_object()) return std::nullopt;
  auto x = v->find(a), y = v->find(b);
  if (x == v->end() || y == v->end() || !x->is_number() || !y->is_number()) return std::nullopt;
  double f = logical ? scale : 1.0;
  return std::pair{x->get<double>() * f, y->get<double>() * f};
}

// Turns a successful operation into JSON null; a failure passes its error through TRY.
Reply op(const OpResult& r) {
  TRY(r);
  return json::Json(nullptr);
}

std::optional<Reply> window_command(GtkApp& app, std::string_view cmd, const InvokeCall& call) {
  // The window is looked up before the command is matched, so any window command for a missing
  // window gets "window not found" rather than being declined.
  Window* w = app.window(target_label(call));
  if (!w) return Reply(fail("window not found"));
  if (cmd == "inner_size" || cmd == "outer_size") {
    auto s = TRY(cmd == "inner_size" ? w->inner_size() : w->outer_size());
    return Reply(json::Json{{"width", s.width}, {"height", s.height}});
  }
  if (cmd == "outer_position" || cmd == "inner_position") {
    auto p = TRY(cmd == "outer_position" ? w->outer_position() : w->inner_position());
    return Reply(json::Json{{"x", p.x}, {"y", p.y}});
  }
  if (cmd == "scale_factor") return Reply(json::Json(w->scale_factor()));
  if (cmd == "available_monitors") {
    json::Json all = json::Json::array();
    for (const Monitor& m : app.monitors())
      all.push_back({{"position", {{"x", m.position.x}, {"y", m.position.y}}},
                     {"size", {{"width", m.size.width}, {"height", m.size.height}}},
                     {"scaleFactor", m.scale}});
    return Reply(std::move(all));
  }
  if (cmd == "is_visible") {
    return Reply(json::Json(TRY(w->is_visible())));
  }
  if (cmd == "set_size") {
    auto v = read_pair(call.args, "width", "height", w->scale_factor());
    if (!v) return Reply(fail("invalid args `value` for command `set_size`"));
    // std::lround rounds half away from zero: a logical 200.25 at scale 2 becomes 400.5 and then
    // 401 pixels.
    return op(w->set_size({int(std::lround(v->first)), int(std::lround(v->second))}));
  }
  if (cmd == "set_position") {
    auto v = read_pair(call.args, "x", "y", w->scale_factor());
    if (!v) return Reply(fail("invalid args `value` for command `set_position`"));
    return op(w->set_position({int(std::lround(v->first)), int(std::lround(v->second))}));
  }
  if (cmd == "set_opacity") {
    // Only a GtkShellWindow takes an opacity; any other Window gets the invalid-arguments error,
    // as does a missing or non-numeric `value`.
    auto* view = dynamic_cast<GtkShellWindow*>(w);
    auto v = call.args.is_object() ? call.args.find("value") : call.args.end();
    if (!view || v == call.args.end() || !v->is_number())
      return Reply(fail("invalid args `value` for command `set_opacity`"));
    return op(view->set_opacity(v->get<double>()));
  }
  if (cmd == "start_dragging") return op(w->start_dragging());
  if (cmd == "close") return op(w->close());
  return std::nullopt;
}

std::optional<std::string> text_arg(const json::Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "plugin:event|emit_to" names its target as a label or as {kind, label}.
std::optional<std::string> event_target(const json::Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("target");
  if (it == args.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto l = it->find("label");
    if (l != it->end() && l->is_string()) return l->get<std::string>();
  }
  return std::nullopt;
}

// A missing `payload` is sent as JSON null.
json::Json payload_of(const json::Json& args) {
  if (args.is_object()) {
    auto it = args.find("payload");
    if (it != args.end()) return *it;
  }
  return nullptr;
}

}  // namespace

bool run_plugin(GtkApp& app, InvokeCall& call) {
  auto name = acl::split(call.command);
  // Commands acl::split does not accept are declined, leaving the responder for the caller.
  if (!name) return false;
  auto [service, cmd] = *name;
  std::optional<Reply> reply;

  if (service == "app") {
    if (cmd == "version") reply = json::Json(std::string(web::config::kVersion));
    if (cmd == "name") reply = json::Json(std::string(web::config::kProductName));
    if (cmd == "identifier") reply = json::Json(std::string(web::config::kIdentifier));
  } else if (service == "event") {
    // A process-wide counter starting at 1 and shared by all windows, so no id is handed out
    // twice.
    static std::atomic<long long> next_id{1};
    if (cmd == "listen") {
      // Pages keep their own listener lists; the id lets them pair listen and unlisten.
      reply = json::Json(next_id.fetch_add(1));
    } else if (cmd == "unlisten") {
      // Nothing is held per listener, so unlisten only acknowledges.
      reply = json::Json(nullptr);
    } else if (cmd == "emit" || cmd == "emit_to") {
      auto event = text_arg(call.args, "event");
      if (!event) {
        reply =
            Reply(fail(std::string("invalid args `event` for command `") + std::string(cmd) + "`"));
      } else if (cmd == "emit") {
        app.emit(*event, payload_of(call.args));
        reply = json::Json(nullptr);
      } else if (auto target = event_target(call.args)) {
        app.emit_to(*target, *event, payload_of(call.args));
        reply = json::Json(nullptr);
      } else {
        reply = Reply(fail("invalid args `target` for command `emit_to`"));
      }
    }
  } else if (service == "window") {
    reply = window_command(app, cmd, call);
  } else if (service == "dialog" && cmd == "open") {
    // A calling window that is not a GtkShellWindow gets a dialog with no parent; the responder
    // moves to the dialog, so this returns at once.
    auto* parent = dynamic_cast<GtkShellWindow*>(app.window(call.window));
    open_file_dialog(parent ? parent->gtk_window() : nullptr, call.args, std::move(call.respond));
    return true;
  } else if (service == "updater") {
    // Without an updater, or when it declines, `reply` stays empty and the call falls through to a
    // false return.
    if (auto* updater = app.updater(); updater && updater->handle(cmd, call, app)) return true;
  } else if (service == "resources" && cmd == "close") {
    // The page's resources are the updates it was offered; closing one that is downloading
    // cancels the download.
    const json::Json* rid = json::member(call.args, "rid");
    if (!rid || !rid->is_number_integer()) {
      reply = Reply(fail("invalid args `rid` for command `close`"));
    } else {
      // Answered with null even when there is no updater.
      if (auto* updater = app.updater()) updater->close(rid->get<std::int64_t>());
      reply = json::Json(nullptr);
    }
  } else if (service == "process" && cmd == "restart") {
    call.respond(json::Json(nullptr));
    // Answer first, then restart from a fresh turn of the loop.
    app.post_to_main([&app] { app.restart(); });
    return true;
  }
  // Unknown services and commands leave `reply` empty and are declined with the responder
  // untouched.
  if (!reply) return false;
  call.respond(std::move(*reply));
  return true;
}

}  // namespace tolm::shell

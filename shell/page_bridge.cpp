#include "shell/page_bridge.h"

#include <memory>
#include <utility>

#include "shell/app.h"
#include "shell/bridge_message.h"
#include "shell/page_call.h"
#include "web/config.h"

namespace tolm::shell {

namespace {

struct ViewTag {
  PageBridge* bridge;
  std::string label;
  WebKitWebView* view;
};

// The engine hands script values over in one shared context of its own, drops it once it has
// gone 10 s unused, makes a new one at its next use, and expects an answer as a value of the
// context it holds then. An answer made in the context its call came in, after a model thought
// for longer than that, crashed the engine's script heap. Within this time of the call that
// context is surely still the engine's; a later answer first asks the page for a value, whose
// context is the engine's current one.
constexpr gint64 kContextSurelyHeldUs = 5 * G_USEC_PER_SEC;

// Answers `reply` with `text` as a string of `context`.
void return_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* v = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// A late answer on its way: it waits for a value from the page to learn the current context.
struct LateAnswer {
  WebKitScriptMessageReply* reply;
  std::string text;
  ~LateAnswer() { webkit_script_message_reply_unref(reply); }
};

void on_current_context(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LateAnswer> late(static_cast<LateAnswer*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                      result, &error);
  if (v) {
    return_text(late->reply, jsc_value_get_context(v), late->text);
    g_object_unref(v);
  } else {
    // The page went (reloaded or closed): nobody waits for the value any more.
    webkit_script_message_reply_return_error_message(late->reply,
                                                     error ? error->message : "the page is gone");
  }
  g_clear_error(&error);
}

// Answers a page call once, on the main thread; a responder dropped unanswered still answers.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  GWeakRef view;     // the calling page's view
  GWeakRef context;  // the engine's shared context the call came in, while the engine keeps it
  gint64 arrived = g_get_monotonic_time();
  std::function<void()> before_send;
  bool done = false;

  PendingReply(WebKitScriptMessageReply* r, WebKitWebView* v, JSCContext* c,
               std::function<void()> before)
      : reply(webkit_script_message_reply_ref(r)), before_send(std::move(before)) {
    g_weak_ref_init(&view, v);
    g_weak_ref_init(&context, c);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const json::Json& body) {
    if (done) return;
    done = true;
    if (before_send) before_send();
    // Sent as JSON text for the page to parse: a JavaScript object handed across would reach
    // the page with its keys reordered, and key order is part of every answer.
    std::string text = json::dump_compact(body);
    auto* held = static_cast<JSCContext*>(g_weak_ref_get(&context));
    if (held && g_get_monotonic_time() - arrived < kContextSurelyHeldUs) {
      return_text(reply, held, text);
      g_object_unref(held);
      return;
    }
    if (held) g_object_unref(held);
    auto* page = static_cast<WebKitWebView*>(g_weak_ref_get(&view));
    if (!page) return;  // the window is gone; the engine drops the call with it
    call_page_function(page, "return 0;", nullptr, on_current_context,
                       new LateAnswer{webkit_script_message_reply_ref(reply), std::move(text)});
    g_object_unref(page);
  }

  ~PendingReply() {
    if (!done) send(bridge::err_reply(AppError::message("the command ended without an answer")));
    webkit_script_message_reply_unref(reply);
    g_weak_ref_clear(&view);
    g_weak_ref_clear(&context);
  }
};

// Keeps the pending reply's last reference off worker threads: WebKit objects are main-thread
// only, also when a responder is dropped unanswered elsewhere.
struct MainThreadRef {
  std::shared_ptr<PendingReply> p;
  explicit MainThreadRef(std::shared_ptr<PendingReply> ptr) : p(std::move(ptr)) {}
  MainThreadRef(MainThreadRef&&) = default;
  ~MainThreadRef() {
    if (p) shell::post_to_main([p = std::move(p)]() mutable { p.reset(); });
  }
};

Responder make_responder(std::shared_ptr<PendingReply> pending) {
  return [ref = MainThreadRef(std::move(pending))](Result<json::Json> r) mutable {
    json::Json body = r ? bridge::ok_reply(std::move(*r)) : bridge::err_reply(r.error());
    shell::post_to_main([p = std::move(ref.p), body = std::move(body)]() mutable {
      p->send(body);
      p.reset();
    });
  };
}

}  // namespace

bool starts_with_origin(std::string_view uri) {
  std::string_view origin = web::config::kOrigin;
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

bool is_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && starts_with_origin(uri);
}

PageBridge::PageBridge(Route route, BeforeReply before_reply)
    : key_(bridge::make_invoke_key()),
      route_(std::move(route)),
      before_reply_(std::move(before_reply)) {}

WebKitUserContentManager* PageBridge::content_manager(std::string_view label) const {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = bridge::bootstrap_script(label, key_, web::config::kOrigin);
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tolm", nullptr);
  return ucm;
}

void PageBridge::listen(WebKitUserContentManager* ucm, const std::string& label,
                        WebKitWebView* view) {
  auto* tag = new ViewTag{this, label, view};
  g_signal_connect_data(
      ucm, "script-message-with-reply-received::tolm", G_CALLBACK(on_message), tag,
      [](gpointer t, GClosure*) { delete static_cast<ViewTag*>(t); }, GConnectFlags(0));
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* tag = static_cast<ViewTag*>(data);
  tag->bridge->handle_call(tag->label, tag->view, value, reply);
  return TRUE;
}

void PageBridge::handle_call(const std::string& label, WebKitWebView* view, JSCValue* value,
                             WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, view, jsc_value_get_context(value),
                                                [this, label] { before_reply_(label); });
  char* text = jsc_value_to_json(value, 0);
  auto parsed = bridge::parse_call(text ? text : "");
  g_free(text);
  bool own = is_own_page(view);
  if (!parsed) {
    pending->send(bridge::err_reply(parsed.error()));
    return;
  }
  // Only our own pages hold the key; anything else gets no command at all.
  if (!own || !bridge::key_matches(key_, parsed->key)) {
    pending->send(bridge::err_reply(AppError::message("invalid invoke key")));
    return;
  }
  InvokeCall call;
  call.command = std::move(parsed->cmd);
  call.args = std::move(parsed->args);
  call.window = label;
  call.respond = make_responder(pending);
  route_(call);
}

}  // namespace tolm::shell

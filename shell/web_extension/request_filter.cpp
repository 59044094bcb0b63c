// Loaded into every web process of the program's views. The page's own policy already keeps it
// to its origin; this refuses, inside the engine, every request a page makes to anything else,
// should a page ever run without that policy. Being there before any page, it also sets how the
// process's allocators return memory, and lets the program's page hold the engine's (HeapHold).
#include <dlfcn.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/release.h"
#include "shell/web_extension/heap_hold.h"

// The program loads only a filter of its own release.
[[gnu::used]] static const char kReleaseMark[] = TOLM_RELEASE_MARK;

namespace {

std::string g_origin;  // "tolm://localhost", handed over by the program

bool ours(std::string_view uri) {
  return uri.starts_with(g_origin) &&
         (uri.size() == g_origin.size() || uri[g_origin.size()] == '/');
}

bool allowed(std::string_view uri) {
  if (ours(uri)) return true;
  // Content that never leaves the process.
  return uri.starts_with("data:") || uri.starts_with("blob:") || uri == "about:blank";
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  return allowed(uri ? uri : "") ? FALSE : TRUE;  // TRUE stops the request
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

unsigned start_timer(unsigned ms, std::function<void()> run) {
  using Run = std::function<void()>;
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        (*static_cast<Run*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Run(std::move(run)), [](gpointer p) { delete static_cast<Run*>(p); });
}

// The allocator's switch, looked up: an engine built without it leaves the page's asks unheld.
// Turning it off waits for the allocator's own thread to end what it is doing (a pass that gives
// memory back can take tens of milliseconds), so the switch is thrown from a thread of its own,
// in the order asked, and the page never waits for it.
void (*g_suspend)() = nullptr;
void (*g_resume)() = nullptr;
GThreadPool* g_switcher = nullptr;

enum Flip { kSuspend = 1, kResume = 2 };

void flip(gpointer what, gpointer) {
  (GPOINTER_TO_INT(what) == kSuspend ? g_suspend : g_resume)();
}

tolm::shell::HeapHold::Engine engine_switch() {
  g_suspend = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "pas_scavenger_suspend"));
  g_resume = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "pas_scavenger_resume"));
  if (!g_suspend || !g_resume) return {};
  // One thread: the flips run one at a time, in the order pushed.
  g_switcher = g_thread_pool_new(flip, nullptr, 1, FALSE, nullptr);
  if (!g_switcher) return {};
  return {[] { g_thread_pool_push(g_switcher, GINT_TO_POINTER(kSuspend), nullptr); },
          [] { g_thread_pool_push(g_switcher, GINT_TO_POINTER(kResume), nullptr); }};
}

// Never destroyed: a process that ends needs no memory back.
tolm::shell::HeapHold& heap_hold() {
  static auto* hold = new tolm::shell::HeapHold(
      engine_switch(), {start_timer, [](unsigned id) { g_source_remove(id); }});
  return *hold;
}

gboolean on_hold_heap(double ms, gpointer) {
  return heap_hold().hold(ms);
}

// Only the program's own page gets the hold, as window.__tolmHoldHeap(ms).
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame,
                              gpointer) {
  const char* uri = webkit_frame_get_uri(frame);
  if (!webkit_frame_is_main_frame(frame) || !uri || !ours(uri)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* fn = jsc_value_new_function(context, "__tolmHoldHeap", G_CALLBACK(on_hold_heap),
                                        nullptr, nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_DOUBLE);
  jsc_context_set_value(context, "__tolmHoldHeap", fn);
  g_object_unref(fn);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
    g_origin = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  // Without an origin nothing is allowed but in-process content.
  if (g_origin.empty()) g_origin = "\x01";
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  // The engine paints through window-sized buffers (1-2 MB) that it frees again. glibc's sliding
  // mmap threshold moves such buffers into the heap after the first free, and the heap then keeps
  // up to twice that size untrimmed; a fixed threshold maps each apart and returns it on free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

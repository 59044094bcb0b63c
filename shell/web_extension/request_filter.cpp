// Loaded into every web process of the program's views. The page's own policy already keeps it
// to its origin; this refuses, inside the engine, every request a page makes to anything else,
// should a page ever run without that policy. Being there before any page, it also sets how the
// process's allocator returns large buffers.
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>

#include "base/release.h"

// The program loads only a filter of its own release.
[[gnu::used]] static const char kReleaseMark[] = TOLM_RELEASE_MARK;

namespace {

std::string g_origin;  // "tolm://localhost", handed over by the program

bool allowed(std::string_view uri) {
  if (uri.starts_with(g_origin) && (uri.size() == g_origin.size() || uri[g_origin.size()] == '/'))
    return true;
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

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
    g_origin = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  // Without an origin nothing is allowed but in-process content.
  if (g_origin.empty()) g_origin = "\x01";
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  // The engine paints through window-sized buffers (1-2 MB) that it frees again. glibc's sliding
  // mmap threshold moves such buffers into the heap after the first free, and the heap then keeps
  // up to twice that size untrimmed; a fixed threshold maps each apart and returns it on free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

/*
 * Hands a JavaScript function call to the web view, owning the argument dictionary only for the
 * length of the hand-over.
 */
#include "shell/page_call.h"

namespace tolm::shell {

void call_page_function(WebKitWebView* view, std::string_view body, GVariant* arguments,
                        GAsyncReadyCallback done, gpointer data) {
  // Sinking claims a floating dictionary; a non-floating one just gains a reference.
  GVariant* held = arguments ? g_variant_ref_sink(arguments) : nullptr;
  webkit_web_view_call_async_javascript_function(view, body.data(),
                                                 static_cast<gssize>(body.size()), held, nullptr,
                                                 nullptr, nullptr, done, data);
  if (held) g_variant_unref(held);
}

}  // namespace tolm::shell

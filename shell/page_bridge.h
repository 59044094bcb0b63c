#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/invoke.h"

// The pages' way in: a call message from a window's page, checked against the invoke key, handed
// on, and its one answer sent back to that page. Main thread only.
namespace tolm::shell {

// Whether `uri` is on our own origin.
bool starts_with_origin(std::string_view uri);
// Whether the page in `view` is one of ours (main frame on our origin).
bool is_own_page(WebKitWebView* view);

class PageBridge {
 public:
  // `route` takes each call that passed the key check and answers it; `before_reply` runs just
  // before an answer goes to the calling window's page.
  using Route = std::function<void(InvokeCall& call)>;
  using BeforeReply = std::function<void(std::string_view label)>;
  PageBridge(Route route, BeforeReply before_reply);

  // A new content manager for window `label`'s view: it tells the page its label and the key.
  WebKitUserContentManager* content_manager(std::string_view label) const;
  // Hears the calls of `view`'s page, `ucm` its content manager.
  void listen(WebKitUserContentManager* ucm, const std::string& label, WebKitWebView* view);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);
  void handle_call(const std::string& label, WebKitWebView* view, JSCValue* value,
                   WebKitScriptMessageReply* reply);

  std::string key_;
  Route route_;
  BeforeReply before_reply_;
};

}  // namespace tolm::shell

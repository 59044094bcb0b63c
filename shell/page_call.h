#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace tolm::shell {

// Runs `body` as an async function in the page of `view`, with `arguments` (an a{sv} dictionary,
// floating or not, or null). The engine takes no reference of a floating dictionary, so each call
// would keep its arguments (an event batch with them) for the life of the process: the call
// holds the dictionary itself and lets it go once the engine has taken what it needs.
void call_page_function(WebKitWebView* view, std::string_view body, GVariant* arguments,
                        GAsyncReadyCallback done, gpointer data);

}  // namespace tolm::shell

#pragma once

#include <webkit2/webkit2.h>

namespace tolm::shell {

// The engine's context menu as a window of ours shows it: what copies, selects or edits stays;
// nothing that would move the page (back, forward, stop, reload, open or download in another
// window), since a page that navigates or reloads loses its state (the overlay its past
// answers). Separators left at an end or next to each other go, and submenus left empty.
void keep_page_entries(WebKitContextMenu* menu);

// The "context-menu" signal of a window's view: the menu kept as above, and nothing shown when
// nothing is left of it.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                         WebKitHitTestResult* hit, gpointer);

}  // namespace tolm::shell

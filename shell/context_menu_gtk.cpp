#include "shell/context_menu_gtk.h"

#include <vector>

namespace tolm::shell {

namespace {

// What edits, selects or copies; anything else (going back or forward, reloading, opening or
// saving in another window, media controls, links to the page) goes.
bool edits_or_copies(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

void keep_page_entries(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> gone;
  bool last_was_separator = true;  // a separator first goes
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    bool keep;
    if (WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(item)) {
      keep_page_entries(sub);
      keep = webkit_context_menu_get_n_items(sub) > 0;
    } else if (separator) {
      keep = !last_was_separator;
    } else {
      keep = edits_or_copies(webkit_context_menu_item_get_stock_action(item));
    }
    if (!keep) {
      gone.push_back(item);
      continue;
    }
    last_was_separator = separator;
  }
  for (auto* item : gone) webkit_context_menu_remove(menu, item);
  // A separator may be left last.
  while (WebKitContextMenuItem* last = webkit_context_menu_last(menu)) {
    if (!webkit_context_menu_item_is_separator(last)) break;
    webkit_context_menu_remove(menu, last);
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  keep_page_entries(menu);
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace tolm::shell

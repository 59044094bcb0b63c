#include "shell/clipboard_gtk.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace tolm::shell {

namespace {

struct Pending {
  ClipboardDone done;
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  p->done(text ? std::optional<std::string>(text) : std::nullopt);
}

// UTF-8 text first, as sent: an owner may send empty text, or bytes after a NUL, and the
// command decides what to make of them. Older text forms go through GTK's conversion.
void on_utf8(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user) {
  const gint length = gtk_selection_data_get_length(data);
  if (length < 0) {
    gtk_clipboard_request_text(clipboard, on_text, user);
    return;
  }
  std::unique_ptr<Pending> p(static_cast<Pending*>(user));
  const guchar* bytes = gtk_selection_data_get_data(data);
  p->done(std::optional<std::string>(
      std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))));
}

// Only what the owner offers as text counts: some owners hand their bytes out for any target
// asked, an image as "text" among them. An owner that lists no targets is asked for text anyway.
void on_targets(GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer user) {
  if (targets && count > 0 && !gtk_targets_include_text(targets, count)) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(user));
    p->done(std::optional<std::string>());
    return;
  }
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("UTF8_STRING"), on_utf8,
                                 user);
}

}  // namespace

void read_clipboard_text(ClipboardDone done) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    done(fail(std::string("no display")));
    return;
  }
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  auto* p = new Pending{std::move(done)};
  gtk_clipboard_request_targets(clipboard, on_targets, p);
}

}  // namespace tolm::shell

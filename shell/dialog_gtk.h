#pragma once

#include <gtk/gtk.h>

#include "base/json.h"
#include "shell/invoke.h"

namespace tolm::shell {

// A native file chooser for "plugin:dialog|open". Options (top level or under "options"):
// `multiple`, `directory`, `title`, `defaultPath`, `filters` [{name, extensions}]. Answers the
// chosen path, a list of paths with `multiple`, or null when cancelled.
void open_file_dialog(GtkWindow* parent, const json::Json& args, Responder respond);

// One entry of `filters` ({name, extensions}) as a GTK filter, floating. Extensions match
// whatever their case ("pdf" shows "CV.PDF"); "*" matches every file.
GtkFileFilter* make_file_filter(const json::Json& filter);

}  // namespace tolm::shell

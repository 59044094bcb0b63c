#pragma once

#include "shell/app.h"

namespace tolm::shell {

// Asks the clipboard's owner for text and returns at once; `done` runs on the main thread when
// the answer arrives.
void read_clipboard_text(ClipboardDone done);

}  // namespace tolm::shell

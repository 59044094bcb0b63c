#pragma once

#include <span>

#include "base/event_sink.h"

namespace tolm::app {

// Every event the native side sends, each declared beside the code that sends it; the page's map
// (web/src/frame/events.ts, `ShellEvents`) names the same events with the same payloads.
std::span<const EventSpec> event_table();

}  // namespace tolm::app

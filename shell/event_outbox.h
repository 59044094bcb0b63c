#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/event_sink.h"
#include "base/json.h"

// The events on their way to the windows' pages, one outbox per window. At most one batch is on
// its way to a page at a time, and what arrives meanwhile goes with the next: one call per
// main-loop turn, however many events a turn brings. Main thread only.
namespace tolm::shell {

class EventOutboxes {
 public:
  struct Outbox;
  using Box = std::shared_ptr<Outbox>;

  // The outbox of a new window whose page is `view`.
  Box open(const std::string& label, WebKitWebView* view);
  // The window's page went: a batch handed to it may never be answered.
  static void page_gone(const Box& box);
  // The window went; its outbox takes nothing more.
  void close(std::string_view label, const Box& box);

  // To the page of `target` only, or to every page when it is empty; each delivery names its
  // target.
  void deliver(std::string_view target, std::string_view event, const json::Json& payload);
  // A declared one-window event to the page of `label` only (none for an empty label, which
  // `deliver` takes for every page), its reach checked when compiled as `send_event_to`'s is.
  void deliver_to(std::string_view label, EventOf<Reach::OneWindow> event,
                  const json::Json& payload) {
    if (!label.empty()) deliver(label, event.spec().name, payload);
  }
  // Before a reply goes to `label`'s page: the events sent before it go first.
  void flush(std::string_view label);

 private:
  std::map<std::string, Box, std::less<>> boxes_;
};

}  // namespace tolm::shell

#include "shell/event_outbox.h"

#include <utility>

#include "shell/bridge_message.h"
#include "shell/page_call.h"
#include "web/config.h"

namespace tolm::shell {

struct EventOutboxes::Outbox {
  WebKitWebView* view = nullptr;  // none once the window is gone
  std::string batch;              // entries not yet handed over, empty when none
  int in_flight = 0;
  std::uint64_t page = 0;  // counts page loads: a call made into an older page is not waited for
  bool scheduled = false;
};

namespace {

void hand_over(const EventOutboxes::Box& box);

void schedule(const EventOutboxes::Box& box) {
  // A batch on its way sends the next one when it is answered.
  if (box->scheduled || box->in_flight > 0) return;
  box->scheduled = true;
  // Idle at default priority: runs after the rest of this turn has queued its events.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto& b = *static_cast<EventOutboxes::Box*>(data);
        b->scheduled = false;
        if (b->in_flight == 0) hand_over(b);
        return G_SOURCE_REMOVE;
      },
      new EventOutboxes::Box(box),
      [](gpointer data) { delete static_cast<EventOutboxes::Box*>(data); });
}

void hand_over(const EventOutboxes::Box& box) {
  if (!box->view || box->batch.empty()) return;
  std::string batch = std::exchange(box->batch, std::string());
  bridge::close_batch(batch);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "batch", "s", batch.c_str());
  g_variant_dict_insert(&dict, "origin", "s", std::string(web::config::kOrigin).c_str());
  struct Ticket {
    EventOutboxes::Box box;
    std::uint64_t page;
  };
  ++box->in_flight;
  call_page_function(
      box->view, bridge::kDeliverBody, g_variant_dict_end(&dict),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
        GError* error = nullptr;
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error))
          g_object_unref(v);
        g_clear_error(&error);
        auto& b = *ticket->box;
        if (b.page != ticket->page || b.in_flight == 0) return;
        if (--b.in_flight == 0) hand_over(ticket->box);
      },
      new Ticket{box, box->page});
}

}  // namespace

EventOutboxes::Box EventOutboxes::open(const std::string& label, WebKitWebView* view) {
  auto box = std::make_shared<Outbox>();
  box->view = view;
  boxes_[label] = box;
  return box;
}

void EventOutboxes::page_gone(const Box& box) {
  ++box->page;
  box->in_flight = 0;
  if (!box->batch.empty()) schedule(box);
}

void EventOutboxes::close(std::string_view label, const Box& box) {
  box->view = nullptr;
  box->batch.clear();
  if (auto it = boxes_.find(label); it != boxes_.end() && it->second == box) boxes_.erase(it);
}

void EventOutboxes::deliver(std::string_view target, std::string_view event,
                            const json::Json& payload) {
  const std::string payload_text = json::dump_compact(payload);
  for (const auto& [label, box] : boxes_) {
    if (!target.empty() && label != target) continue;
    bridge::append_delivery(box->batch, event, payload_text, target);
    schedule(box);
  }
}

void EventOutboxes::flush(std::string_view label) {
  if (auto it = boxes_.find(label); it != boxes_.end()) hand_over(it->second);
}

}  // namespace tolm::shell

/*
 * Records each emitted event as name, target label and compact JSON in one list guarded by mu_.
 * record wakes every waiter on arrived_ after each append, and wait_for scans the whole list, so
 * an event that came before the call still counts until clear empties the list.
 */
#include "tests/support/recording_sink.h"

#include <algorithm>
#include <utility>

namespace tolm::test {

void PrintTo(const RecordedEvent& e, std::ostream* os) {
  *os << e.name << (e.target.empty() ? "" : " -> " + e.target) << " " << e.payload;
}

void RecordingSink::emit(std::string_view event, const json::Json& payload) {
  record({std::string(event), "", json::dump_compact(payload)});
}

void RecordingSink::emit_to(std::string_view label, std::string_view event,
                            const json::Json& payload) {
  record({std::string(event), std::string(label), json::dump_compact(payload)});
}

void RecordingSink::record(RecordedEvent e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Notified after the lock is released, so a woken waiter need not block on mu_ again.
  arrived_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingSink::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

std::optional<RecordedEvent> RecordingSink::wait_for(std::string_view name,
                                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  auto named = [&] { return std::ranges::find(events_, name, &RecordedEvent::name); };
  if (!arrived_.wait_for(lock, limit, [&] { return named() != events_.end(); }))
    return std::nullopt;
  // The first match is returned each time; later events of the same name are not reached until
  // clear.
  return *named();
}

void RecordingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace tolm::test

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"

namespace tolm::test {

struct RecordedEvent {
  std::string name;
  std::string target;   // the window's label; empty: every window
  std::string payload;  // compact JSON
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

void PrintTo(const RecordedEvent& e, std::ostream* os);

// An event sink that keeps every event in the order it arrived, from any thread.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const json::Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json::Json& payload) override;

  std::vector<RecordedEvent> events() const;
  std::vector<std::string> names() const;
  // The first event called `name` since the last `clear`, waiting up to `limit` for it to come;
  // nothing when it did not.
  std::optional<RecordedEvent> wait_for(std::string_view name, std::chrono::milliseconds limit);
  void clear();

 private:
  void record(RecordedEvent e);

  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<RecordedEvent> events_;
};

}  // namespace tolm::test

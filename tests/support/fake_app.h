#pragma once

#include <string_view>

#include "app/state.h"
#include "base/event_sink.h"

namespace tolm::test {

// An event sink that drops everything.
class NullSink : public EventSink {
 public:
  void emit(std::string_view, const json::Json&) override {}
  void emit_to(std::string_view, std::string_view, const json::Json&) override {}
};

// The application as the dispatcher and set-up see it, with no windows: a state registry of its
// own and events dropped.
class FakeApp : public app::Application {
 public:
  app::StateRegistry& states() override { return states_; }
  EventSink& events() override { return sink_; }

 private:
  app::StateRegistry states_;
  NullSink sink_;
};

}  // namespace tolm::test

#pragma once

#include <string_view>

#include "app/state.h"
#include "base/event_sink.h"
#include "tests/support/fake_keyboard.h"
#include "tests/support/fake_windows.h"
#include "tests/support/recording_sink.h"

namespace tolm::test {

// An event sink that drops everything.
class NullSink : public EventSink {
 public:
  void emit(std::string_view, const json::Json&) override {}
  void emit_to(std::string_view, std::string_view, const json::Json&) override {}
};

// The application as the dispatcher and set-up see it, without a display: a state registry of
// its own, events recorded, the window fake and the keyboard fake.
class FakeApp : public app::Application {
 public:
  app::StateRegistry& states() override { return states_; }
  RecordingSink& events() override { return sink_; }
  FakeWindows& windows() override { return windows_; }
  // No main loop here: the job runs at once, on the calling thread.
  void post_to_main(std::move_only_function<void()> fn) override { fn(); }
  FakeKeyboard* keyboard() override { return &keyboard_; }

 private:
  app::StateRegistry states_;
  RecordingSink sink_;
  FakeWindows windows_;
  FakeKeyboard keyboard_;
};

}  // namespace tolm::test

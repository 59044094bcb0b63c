#include "app/state.h"

#include "base/http.h"

namespace tolm::app {

// curl's global set-up (and the TLS library's with it) is not thread-safe, and one still running
// on a task when the process ends crashes its exit.
Application::Application(std::shared_ptr<AppState> state, Endpoints endpoints)
    : state_(std::move(state)), endpoints_(std::move(endpoints)) {
  http::global_init();
}

shell::Window* Application::window(std::string_view label) const {
  auto* app = shell();
  return app ? app->window(label) : nullptr;
}

EventSink& Application::events() {
  if (auto* app = shell()) return *app;
  return dropped_;
}

void Application::post_to_main(std::move_only_function<void()> fn) {
  if (auto* app = shell())
    app->post_to_main(std::move(fn));
  else
    fn();
}

void Application::when_up(std::move_only_function<void()> fn) {
  post_to_main([this, fn = std::move(fn)]() mutable {
    waiting_.push_back(std::move(fn));
    run_if_up();
  });
}

void Application::set_up_done() {
  set_up_ = true;
  run_if_up();
}

void Application::page_called(std::string_view window) {
  if (pages_.contains(window)) return;
  pages_.emplace(window);
  run_if_up();
}

void Application::run_if_up() {
  if (!set_up_ || !pages_.contains("main") || !pages_.contains("overlay")) return;
  for (auto& fn : std::exchange(waiting_, {})) fn();
}

}  // namespace tolm::app

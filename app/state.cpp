#include "app/state.h"

namespace tolm::app {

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

bool Application::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lk(mu_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> Application::try_state() const {
  std::lock_guard lk(mu_);
  return state_;
}

}  // namespace tolm::app

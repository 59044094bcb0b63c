#include "app/state.h"

namespace tolm::app {

bool StateRegistry::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lk(mu_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> StateRegistry::try_state() const {
  std::lock_guard lk(mu_);
  return state_;
}

}  // namespace tolm::app

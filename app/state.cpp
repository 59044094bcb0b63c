#include "app/state.h"

namespace tolm::app {

void push_recent(std::vector<Exchange>& recent, Exchange exchange) {
  if (!recent.empty() && recent.back().question == exchange.question) {
    recent.back() = std::move(exchange);
    return;
  }
  recent.push_back(std::move(exchange));
  if (recent.size() > kRecentLimit) recent.erase(recent.begin());
}

void push_latency(std::vector<std::uint64_t>& latencies, std::uint64_t ms) {
  latencies.push_back(ms);
  if (latencies.size() > kLatencyLimit) latencies.erase(latencies.begin());
}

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

#include <glib.h>

#include <deque>
#include <mutex>

#include "shell/app.h"

namespace tolm::shell {

namespace {

// One FIFO drained by one idle source, so jobs from any thread run in posting order.
struct MainQueue {
  std::mutex mu;
  std::deque<std::move_only_function<void()>> jobs;
  bool scheduled = false;
};

MainQueue& queue() {
  static auto* q = new MainQueue();  // never destroyed: workers may post during exit
  return *q;
}

gboolean drain(gpointer) {
  auto& q = queue();
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    batch.swap(q.jobs);
    q.scheduled = false;
  }
  for (auto& job : batch) job();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::move_only_function<void()> fn) {
  auto& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mu);
    q.jobs.push_back(std::move(fn));
    if (!q.scheduled) q.scheduled = schedule = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

}  // namespace tolm::shell

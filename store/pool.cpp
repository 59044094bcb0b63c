#include "store/pool.h"

namespace tolm::store {

using Clock = std::chrono::steady_clock;

Pool::Pool(std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)), options_(options) {}

std::expected<std::unique_ptr<Pool>, std::string> Pool::open(std::filesystem::path path,
                                                             PoolOptions options) {
  std::unique_ptr<Pool> pool(new Pool(std::move(path), options));
  // The first connection is opened here, on the caller's thread, before the worker exists.
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  pool->worker_ = std::thread([p = pool.get()] { p->work(); });
  return pool;
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::size_t Pool::connections_opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void Pool::enqueue(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

sqlite::Result<sqlite::Connection*> Pool::acquire() {
  auto now = Clock::now();
  if (conn_ && now - conn_born_ >= options_.max_lifetime) conn_.reset();
  if (conn_ && conn_->exec("SELECT 1").has_value() == false) conn_.reset();
  if (!conn_) {
    auto opened = sqlite::Connection::open(
        path_, sqlite::ConnectionOptions{options_.busy_timeout, options_.statement_cache});
    if (!opened) return std::unexpected(opened.error());
    conn_ = std::move(*opened);
    conn_born_ = now;
    std::lock_guard lock(mu_);
    ++opened_;
  }
  conn_last_used_ = now;
  return conn_.get();
}

void Pool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      if (conn_) {
        auto idle_until = conn_last_used_ + options_.idle_timeout;
        if (Clock::now() >= idle_until) {
          lock.unlock();
          conn_.reset();
          lock.lock();
          continue;
        }
        cv_.wait_until(lock, idle_until);
      } else {
        cv_.wait(lock);
      }
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();

    auto& ticket = *job.ticket;
    bool expired = Clock::now() - ticket.enqueued >= ticket.limit;
    if (ticket.claim(expired ? detail::Ticket::kCancelled : detail::Ticket::kRunning)) {
      if (expired) {
        job.run(nullptr, kPoolTimedOut);
      } else if (auto conn = acquire(); !conn) {
        job.run(nullptr, conn.error());
      } else {
        job.run(*conn, {});
        conn_last_used_ = Clock::now();
      }
    }
    // A job its waiter gave up on is dropped unrun.
    job = Job{};
    lock.lock();
  }
  lock.unlock();
  conn_.reset();
}

}  // namespace tolm::store

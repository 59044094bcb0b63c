#include "store/pool.h"

#include <system_error>

namespace tolm::store {

using Clock = std::chrono::steady_clock;

Pool::Pool(std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)), options_(options) {}

Result<std::unique_ptr<Pool>> Pool::open(std::filesystem::path path, PoolOptions options) {
  std::unique_ptr<Pool> pool(new Pool(std::move(path), options));
  // The first connection is opened here, on the caller's thread, before the queue exists.
  TRY(pool->acquire());
  pool->queue_.emplace();
  pool->queue_->post([p = pool.get()] { p->close_when_idle(); });
  return pool;
}

Pool::~Pool() {
  queue_.reset();
  conn_.reset();
}

std::size_t Pool::connections_opened() const {
  return opened_.load();
}

void Pool::enqueue(Turn turn) {
  queue_->post([this, turn = std::move(turn)]() mutable { serve(turn); });
}

Result<sqlite::Connection*> Pool::acquire() {
  auto now = Clock::now();
  if (conn_ && now - conn_born_ >= options_.max_lifetime) conn_.reset();
  if (conn_ && conn_->exec("SELECT 1").has_value() == false) conn_.reset();
  if (!conn_) {
    conn_ = TRY(sqlite::Connection::open(
        path_, sqlite::ConnectionOptions{options_.busy_timeout, options_.statement_cache}));
    conn_born_ = now;
    ++opened_;
  }
  conn_last_used_ = now;
  return conn_.get();
}

void Pool::serve(Turn& turn) {
  auto& ticket = *turn.ticket;
  bool expired = Clock::now() - ticket.enqueued >= ticket.limit;
  // A statement its waiter gave up on is dropped unrun.
  if (!ticket.claim(expired ? detail::Ticket::kCancelled : detail::Ticket::kRunning)) return;
  auto conn = expired ? Result<sqlite::Connection*>(fail(kPoolTimedOut)) : acquire();
  // A file that no longer opens as a database (reopened after an idle close) is repaired too.
  if (!expired && !conn && is_damage(conn.error()))
    if (auto fresh = repair(conn.error())) conn = fresh;
  if (!conn) {
    turn.run(std::move(conn));
  } else {
    turn.run(*conn);
    conn_last_used_ = Clock::now();
    close_when_idle();
  }
}

Result<sqlite::Connection*> Pool::repair(const AppError& damage) {
  namespace fs = std::filesystem;
  const sqlite::ConnectionOptions settings{options_.busy_timeout, options_.statement_cache};
  const fs::path fresh_path = path_.string() + ".new";
  auto remove_fresh = [&] {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      fs::remove(fresh_path.string() + suffix, ec);
  };
  // Where SQLite's recovery works on its copy of the damaged file; removed as soon as the rows
  // are across, since it holds the history too.
  const fs::path work = path_.string() + ".recover";
  auto remove_work = [&] {
    std::error_code ec;
    fs::remove_all(work, ec);
  };
  remove_fresh();  // what an earlier repair cut short left
  remove_work();
  Salvaged got;
  {
    auto fresh = sqlite::Connection::open(fresh_path, settings);
    if (!fresh || !prepare_schema(**fresh)) {
      remove_fresh();
      return fail(damage.text());
    }
    if (conn_) {
      std::unique_ptr<sqlite::Connection> recovered;
      std::string unrecovered;
      if (auto made = recover_database(path_, work, options_.recovery); !made) {
        unrecovered = made.error().text();
      } else if (auto opened = sqlite::Connection::open(*made, settings); !opened) {
        unrecovered = opened.error().text();
      } else {
        recovered = std::move(*opened);
      }
      got = salvage(*conn_, recovered.get(), **fresh);
      got.unrecovered = std::move(unrecovered);
    }
  }  // closed: the new file holds everything, without a log beside it
  remove_work();
  if (conn_) {
    // The damaged set is kept as it was: no checkpoint of its log into it on closing.
    sqlite3_db_config(conn_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    conn_.reset();
  }
  auto kept = set_aside_database(path_, options_.clock());
  std::error_code ec;
  if (kept) fs::rename(fresh_path, path_, ec);
  if (!kept || ec) {
    remove_fresh();
    return fail(damage.text());
  }
  auto reopened = acquire();
  if (!reopened) return reopened;
  if (options_.repaired) options_.repaired(Repair{*kept, store_error(damage).text(), got});
  return reopened;
}

void Pool::close_when_idle() {
  // One check in the queue at a time; it looks again when the connection was used meanwhile.
  if (idle_close_due_ || !conn_) return;
  idle_close_due_ = true;
  queue_->post_at(conn_last_used_ + options_.idle_timeout, [this] {
    idle_close_due_ = false;
    if (conn_ && Clock::now() - conn_last_used_ >= options_.idle_timeout)
      conn_.reset();
    else
      close_when_idle();
  });
}

}  // namespace tolm::store

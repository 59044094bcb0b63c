#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/rt.h"
#include "store/recover.h"
#include "store/repair.h"
#include "store/session_store.h"
#include "store/sqlite.h"

namespace tolm::store {

// A database layer's failure as the store reports it.
inline AppError store_error(const AppError& e) {
  return AppError::message("store: " + e.text());
}

inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";

namespace detail {

// One statement's claim on the connection. The worker moves it to running; a waiter whose time
// limit passed moves it to cancelled; whoever moves it first decides.
struct Ticket {
  enum : int { kQueued, kRunning, kCancelled };
  std::atomic<int> state{kQueued};
  rt::Clock::time_point enqueued = rt::Clock::now();
  rt::Clock::duration limit{};

  bool claim(int next) {
    int expected = kQueued;
    return state.compare_exchange_strong(expected, next);
  }
};

}  // namespace detail

struct PoolOptions {
  std::chrono::milliseconds busy_timeout{std::chrono::seconds(5)};
  std::size_t statement_cache = 100;
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
  // Rows read per table by the look at the file's structure when it is opened.
  int check_samples = kCheckSamples;
  // Names the damaged files kept aside.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  // Told of each repair, on the pool's own thread.
  std::function<void(const Repair&)> repaired;
  // What a repair reads a damaged file's pages with; without them it reads the file's trees.
  RecoveryTools recovery;
};

// A pool of exactly one connection: a serial queue owns it and serves statements in arrival
// order. The connection is opened lazily after the first, closed when idle or too old, and checked
// before each use; a closed one is reopened by the next statement.
//
// A statement that finds the file damaged has it repaired (`store/repair.h`): the file is kept
// aside, a new one takes what can still be read, and the whole operation runs again on it at
// once, before anything queued behind it, so a write is not lost and a read reads what is left.
class Pool {
 public:
  using Step = std::move_only_function<Result<void>(sqlite::Connection&)>;

  // Opens the first connection at once (where a bad path fails) and keeps it.
  static Result<std::unique_ptr<Pool>> open(std::filesystem::path path, PoolOptions options);
  ~Pool();  // serves what is queued, then closes
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `steps` one after another, each taking the connection for itself alone (others' statements
  // may run in between); the first failure ends the chain. `finish` builds the value after the
  // last. The operation is under way from the call on, whether or not anyone waits; its job gives
  // up with the pool's time-out once a statement has waited its time limit for the connection.
  template <class T>
  Job<T> run(std::vector<Step> steps, std::move_only_function<T()> finish) {
    auto chain = std::make_shared<Chain<T>>(Chain<T>{std::move(steps), std::move(finish), {}});
    auto job = chain->done.job();
    post_step(chain, 0);
    return job;
  }

  // A single statement's work returning a value.
  template <class T>
  Job<T> run_one(std::move_only_function<Result<T>(sqlite::Connection&)> fn) {
    auto out = std::make_shared<std::optional<T>>();
    std::vector<Step> steps;
    steps.push_back([fn = std::move(fn), out](sqlite::Connection& c) mutable -> Result<void> {
      out->emplace(TRY(fn(c)));
      return {};
    });
    return run<T>(std::move(steps), [out]() { return std::move(**out); });
  }

  // How many connections were opened so far; shows the idle and lifetime rules at work.
  std::size_t connections_opened() const;

 private:
  // A statement's turn on the connection.
  struct Turn {
    std::shared_ptr<detail::Ticket> ticket;
    // Receives the connection, or the reason it could not be had.
    std::move_only_function<void(Result<sqlite::Connection*>)> run;
  };

  template <class T>
  struct Chain {
    std::vector<Step> steps;
    std::move_only_function<T()> finish;
    rt::Promise<Result<T>> done;
  };

  template <class T>
  static void complete(Chain<T>& chain) {
    if constexpr (std::is_void_v<T>) {
      chain.finish();
      settle<T>(chain, {});
    } else {
      settle<T>(chain, chain.finish());
    }
  }

  // The steps go before the waiter wakes, and what they hold (an export's writer) with them.
  template <class T>
  static void settle(Chain<T>& chain, Result<T> result) {
    chain.steps.clear();
    chain.done.set(std::move(result));
  }

  template <class T>
  void post_step(std::shared_ptr<Chain<T>> chain, std::size_t index) {
    auto ticket = std::make_shared<detail::Ticket>();
    ticket->limit = options_.acquire_timeout;
    chain->done.expire_at(ticket->enqueued + ticket->limit, [ticket]() -> std::optional<Result<T>> {
      if (!ticket->claim(detail::Ticket::kCancelled)) return std::nullopt;
      return std::unexpected(store_error(AppError::message(kPoolTimedOut)));
    });
    // Jobs hold no reference to the pool: the destructor drains the queue before it goes.
    enqueue(Turn{ticket, [this, chain, index](Result<sqlite::Connection*> conn) {
                   if (!conn) {
                     settle<T>(*chain, std::unexpected(store_error(conn.error())));
                     return;
                   }
                   auto ok = chain->steps[index](**conn);
                   if (!ok && is_damage(ok.error())) {
                     if (auto fresh = repair(ok.error())) {
                       // Every step again, on the new file; steps begin their work afresh.
                       ok = {};
                       for (std::size_t i = 0; i < chain->steps.size() && ok; ++i)
                         ok = chain->steps[i](**fresh);
                       if (ok) complete(*chain);
                     }
                   }
                   if (!ok) {
                     settle<T>(*chain, std::unexpected(store_error(ok.error())));
                     return;
                   }
                   if (chain->done.settled()) return;
                   if (index + 1 < chain->steps.size())
                     post_step(chain, index + 1);
                   else
                     complete(*chain);
                 }});
  }

  Pool(std::filesystem::path path, PoolOptions options);
  void enqueue(Turn turn);
  void serve(Turn& turn);
  // The connection, reopened when closed, too old or failing its check.
  Result<sqlite::Connection*> acquire();
  // Closes the connection once it has been idle for the idle time-out.
  void close_when_idle();
  // Keeps the damaged file aside and opens a new one holding what could still be read; the new
  // connection, or the reason there is none (the first damage is what the caller reports).
  Result<sqlite::Connection*> repair(const AppError& damage);

  const std::filesystem::path path_;
  const PoolOptions options_;
  std::atomic<std::size_t> opened_ = 0;

  // Touched only by jobs on `queue_` (and by `open` before the queue exists).
  std::unique_ptr<sqlite::Connection> conn_;
  std::chrono::steady_clock::time_point conn_born_;
  std::chrono::steady_clock::time_point conn_last_used_;
  bool idle_close_due_ = false;

  // Last: it goes first, running what is queued while the connection still exists.
  std::optional<rt::SerialQueue> queue_;
};

}  // namespace tolm::store

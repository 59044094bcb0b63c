#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/rt.h"

// The hedged start: backends are started one after another with a stagger, a failure hands over
// at once, and the first one whose stream opens wins; the others are stopped, which ends their
// HTTP exchanges. A stream that opens and then fails at once (its first item an error) is a
// failed attempt like any other.
namespace tolm::assist {

template <class Stream>
struct HedgeWinner {
  std::size_t index = 0;
  Stream stream;
};

template <class Stream>
struct HedgeOutcome {
  std::optional<HedgeWinner<Stream>> winner;
  std::vector<std::string> errors;  // "{id}: {error}", in the order the attempts failed
};

// Opens attempt `index`; runs on a task of its own and must end soon after `stop` fires.
template <class Stream>
using AttemptStart = std::function<Result<Stream>(std::size_t index, std::stop_token stop)>;

// Looks at an opened stream before it wins (its first item, say); an error fails the attempt.
template <class Stream>
using AttemptCheck = std::function<Result<void>(Stream& stream, std::stop_token stop)>;

namespace detail {

template <class Stream>
struct Mailbox {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::pair<std::size_t, Result<Stream>>> ended;
  bool closed = false;  // the race is over: late streams are dropped at once

  void post(std::size_t index, Result<Stream> result) {
    {
      std::lock_guard lock(mu);
      if (closed) return;  // `result` (and its connection) goes with this scope
      ended.emplace_back(index, std::move(result));
    }
    cv.notify_all();
  }
};

}  // namespace detail

// `ids[i]` names attempt i in errors and log lines. A stop of `stop` ends the race without a
// winner; the errors then say nothing about it. `check`, when given, runs on each opened stream
// in turn while the other attempts go on.
template <class Stream>
HedgeOutcome<Stream> hedged_start(const std::vector<std::string>& ids, AttemptStart<Stream> start,
                                  std::chrono::milliseconds stagger, std::stop_token stop,
                                  AttemptCheck<Stream> check = {}) {
  auto box = std::make_shared<detail::Mailbox<Stream>>();
  std::vector<std::stop_source> running(ids.size());
  std::vector<bool> is_running(ids.size(), false);
  std::size_t next = 0;
  std::size_t live = 0;
  HedgeOutcome<Stream> out;

  auto launch = [&] {
    const std::size_t i = next++;
    is_running[i] = true;
    ++live;
    rt::spawn([box, start, i, token = running[i].get_token()](std::stop_token) {
      box->post(i, start(i, token));
    });
  };

  std::unique_lock lock(box->mu);
  while (!out.winner && !(next == ids.size() && live == 0) && !stop.stop_requested()) {
    if (next < ids.size() && live == 0) {
      lock.unlock();
      launch();
      lock.lock();
    }
    const auto deadline = rt::Clock::now() + stagger;
    const bool more_to_start = next < ids.size();
    bool got = more_to_start
                   ? box->cv.wait_until(lock, stop, deadline, [&] { return !box->ended.empty(); })
                   : box->cv.wait(lock, stop, [&] { return !box->ended.empty(); });
    if (stop.stop_requested()) break;
    if (!got) {
      lock.unlock();
      launch();
      lock.lock();
      continue;
    }
    auto [index, result] = std::move(box->ended.front());
    box->ended.pop_front();
    is_running[index] = false;
    --live;
    if (result && check) {
      lock.unlock();
      Result<void> checked = check(*result, stop);
      lock.lock();
      if (stop.stop_requested()) break;
      if (!checked) result = std::unexpected(std::move(checked.error()));
    }
    if (result) {
      out.winner.emplace(HedgeWinner<Stream>{index, std::move(*result)});
    } else {
      const std::string text = result.error().display();
      log::line("tavik assist: ", ids[index] + " failed to start: " + text);
      out.errors.push_back(ids[index] + ": " + text);
    }
  }
  box->closed = true;
  auto late = std::move(box->ended);  // streams that opened too late: closed below
  lock.unlock();
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (is_running[i]) running[i].request_stop();
  late.clear();
  return out;
}

}  // namespace tolm::assist

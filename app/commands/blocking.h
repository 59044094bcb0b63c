#pragma once

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "app/dispatcher.h"
#include "base/rt.h"

namespace tolm::app::commands {

namespace detail {
template <class R>
struct Answer {
  using type = Result<R>;
};
// A job that answers with a value or an error keeps that shape.
template <class T>
struct Answer<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

inline constexpr const char* kCommandStopped = "command stopped";

// Runs a body's blocking work on the blocking pool and waits for it until the command is
// stopped, so the task's thread stays stop-aware; a job that threw answers with its text. The
// job owns what it uses: after a stop it runs on alone.
template <class F>
auto on_blocking_pool(const Inputs& in, F job) ->
    typename detail::Answer<std::invoke_result_t<F>>::type {
  try {
    auto done = rt::await_blocking(std::move(job), in.stop());
    if (!done) return fail(kCommandStopped);
    return std::move(*done);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Waits for a job that answers with a value or an error (a store operation) until the command
// is stopped.
template <class T>
Result<T> awaited(const Inputs& in, rt::Job<Result<T>> job) {
  auto done = rt::await(job, in.stop());
  if (!done) return fail(kCommandStopped);
  return std::move(*done);
}

}  // namespace tolm::app::commands

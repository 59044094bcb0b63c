#pragma once

#include "store/session_store.h"

namespace tolm::test {

// A store operation's result, waited for on the test's own thread, which no one stops.
template <class T>
Result<T> result(store::Job<T> job) {
  return rt::await(job, {}).value();
}

}  // namespace tolm::test

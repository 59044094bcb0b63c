#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/locks.h"

namespace tolm::store {

class SessionStore;

// Where this run records its sessions: the store (none when it could not be opened) and the
// store session of the listening session that is on.
struct Recording {
  std::shared_ptr<SessionStore> store;
  // Where the last damaged database was kept before a new one took its place (at start or
  // during the run); empty when none was.
  PlainMutex<std::string> store_reset;
  FifoMutex<std::optional<std::int64_t>> store_session_id;
};

}  // namespace tolm::store

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/locks.h"
#include "store/repair.h"

namespace tolm::store {

class SessionStore;

// Where this run records its sessions: the store (none when it could not be opened) and the
// store session of the listening session that is on.
struct Recording {
  std::shared_ptr<SessionStore> store;
  // The last repair of a damaged database (at start or during the run): where the damaged
  // file was kept and what came over; none when there was none, or since a wipe.
  PlainMutex<std::optional<Repair>> store_repair;
  FifoMutex<std::optional<std::int64_t>> store_session_id;
};

}  // namespace tolm::store

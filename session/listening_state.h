#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/locks.h"
#include "base/rt.h"

namespace tolm::speech {
class SttEngine;
}

namespace tolm::session {

// The listening side's live state: the running transcript tasks, the cached speech engine with
// the model path it was loaded from, and the microphone flags the audio path reads.
struct ListeningState {
  FifoMutex<std::vector<rt::TaskHandle>> session;
  FifoMutex<std::optional<std::pair<std::string, std::shared_ptr<speech::SttEngine>>>> engine;
  SharedFlag mic_open = make_flag(false);
  SharedFlag ptt_held = make_flag(false);
};

}  // namespace tolm::session

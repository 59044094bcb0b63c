#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "session/listening_state.h"
#include "speech/engine.h"

// One speech engine kept for the last model path loaded, so that a session start after a
// preload, or a second start, costs no model load.
namespace tolm::session {

// Loads a model (blocking); the real one is `speech::load_engine_task`.
using EngineLoader = std::function<Result<std::shared_ptr<speech::SttEngine>>(const std::string&)>;
EngineLoader real_engine_loader();

// The cached engine when its path equals `model_path` byte for byte; otherwise loads on the
// blocking pool while holding the cache's lock, and keeps the new engine in place of the old
// one. A failed load leaves the cache as it was; its text is the error's display text.
Result<std::shared_ptr<speech::SttEngine>> load_whisper_engine(
    ListeningState& state, const std::string& model_path, std::stop_token stop = {},
    const EngineLoader& load = real_engine_loader());

}  // namespace tolm::session

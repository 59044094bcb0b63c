/*
 * Keeps one loaded speech engine in ListeningState::engine, keyed by its model path, and loads
 * only when the path differs. The cache lock is held from the check through the load to the store.
 * So concurrent callers with the same path load once, and the later caller gets the cached engine.
 */
#include "session/engine_cache.h"

#include <exception>
#include <utility>

#include "base/rt.h"

namespace tolm::session {

EngineLoader real_engine_loader() {
  return [](const std::string& path) { return speech::load_engine_task(path); };
}

Result<std::shared_ptr<speech::SttEngine>> load_whisper_engine(ListeningState& state,
                                                               const std::string& model_path,
                                                               std::stop_token stop,
                                                               const EngineLoader& load) {
  auto cache = state.engine.lock(stop);
  if (!cache) return fail("model load cancelled");
  // The comparison is exact, so a different spelling of the same file loads again.
  if (**cache && (**cache)->first == model_path) return (**cache)->second;

  // The job keeps its own loader: a stop leaves it loading after this call has returned.
  std::expected<Result<std::shared_ptr<speech::SttEngine>>, rt::WaitError> loaded =
      std::unexpected(rt::WaitError::Stopped);
  try {
    loaded = rt::await_blocking([load, path = model_path] { return load(path); }, stop);
  } catch (const std::exception& e) {
    // A thrown exception becomes an error text and leaves the cache untouched.
    return fail(std::string("model load failed: ") + e.what());
  }
  if (!loaded) return fail("model load cancelled");
  if (!*loaded) return std::unexpected(loaded->error());
  **cache = std::make_pair(model_path, **loaded);
  return std::move(**loaded);
}

}  // namespace tolm::session

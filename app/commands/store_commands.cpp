#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "app/commands/blocking.h"
#include "app/commands/commands.h"
#include "base/log.h"
#include "base/paths.h"
#include "store/export.h"
#include "store/session_store.h"

namespace tolm::app::commands {

namespace {

constexpr std::uint32_t kHistoryLimit = 100;
constexpr std::uint32_t kSessionsLimit = 50;

template <class T>
Outcome rows_or_error(const Inputs& in, store::Job<T> job) {
  auto r = TRY(awaited(in, std::move(job)));
  return store::to_json(r);
}

Outcome history_get(Inputs& in) {
  auto& store = in.state().store;
  if (!store) return json::Json::array();
  return rows_or_error(in, store->recent_answers(kHistoryLimit));
}

Outcome sessions_get(Inputs& in) {
  auto& store = in.state().store;
  if (!store) return json::Json::array();
  return rows_or_error(in, store->list_sessions(kSessionsLimit));
}

// The last repair of a damaged history, for the History tab: where the damaged file was kept,
// what came over and what is known to be lost; null when there was none.
Outcome store_repair_get(Inputs& in) {
  const auto repair = in.state().store_repair.get();
  if (!repair) return json::Json(nullptr);
  const store::Salvaged& s = repair->salvaged;
  json::Json out = json::Json::object();
  out["kept"] = repair->kept.string();
  out["sessions"] = s.sessions;
  out["lines"] = s.lines;
  out["answers"] = s.answers;
  out["lines_lost"] = s.lines_lost;
  out["answers_lost"] = s.answers_lost;
  out["sessions_rebuilt"] = s.sessions_rebuilt;
  // False when rows beneath damaged pages were not looked for: more may be lost than counted.
  out["pages_read"] = s.unrecovered.empty();
  return out;
}

Outcome session_answers(Inputs& in) {
  const auto id = in.id("id");
  auto& store = in.state().store;
  if (!store) return json::Json::array();
  return rows_or_error(in, store->answers_for_session(id));
}

Outcome history_delete(Inputs& in) {
  const auto id = in.id("id");
  auto& store = in.state().store;
  if (!store) return json::Json(nullptr);
  return null_or(awaited(in, store->delete_answer(id)));
}

Outcome session_delete(Inputs& in) {
  const auto id = in.id("id");
  auto& state = in.state();
  if (state.store) {
    TRY(awaited(in, state.store->delete_session(id)));
  }
  // The deleted session may be the one being recorded: its teardown must not end it afterwards.
  if (auto current = state.store_session_id.lock(in.stop()); current && **current == id)
    **current = std::nullopt;
  return json::Json(nullptr);
}

Outcome data_export(Inputs& in) {
  auto& store = in.state().store;
  if (!store) return fail("persistence is disabled — nothing to export");
  auto folder = store::export_folder();
  if (!folder) {
    // A store failure still comes first, as when the document was read before the folder was
    // chosen. (Neither folder known means no home at all; the program does not start that way.)
    if (auto data = awaited(in, store->export_all()); !data) return std::unexpected(data.error());
    return std::unexpected(folder.error());
  }
  // Written record by record as the store reads them: memory does not grow with the history.
  auto out = std::make_shared<store::ExportWriter>(*folder);
  TRY(awaited(in, store->export_to(out)));
  auto path = TRY(out->finish());
  return json::Json(store::display_path(path));
}

Outcome data_wipe(Inputs& in) {
  auto& state = in.state();
  // One lock at a time, in this order, never two at once. The recorded session's id is held
  // through the wipe, so a listening session's teardown or its next line waits for it: the
  // session is begun anew under its id and listening goes on being recorded.
  {
    auto recording = state.store_session_id.lock(in.stop());
    if (!recording) return fail(kCommandStopped);
    if (state.store) {
      TRY(awaited(in, state.store->wipe_all(**recording)));
      if (**recording)
        log::line("tavik: ", fmt::format("history wiped while listening: session {} begun anew",
                                         ***recording));
    } else {
      **recording = std::nullopt;
    }
  }
  if (auto g = state.answer_cache.lock(in.stop())) (*g)->clear();
  if (auto g = state.recent.lock(in.stop())) (*g)->clear();
  if (auto g = state.digest.lock(in.stop())) (*g)->clear();
  state.context.with([](auto& docs) { docs.clear(); });
  if (auto dir = paths::app_data_dir()) {
    std::error_code ignored;
    std::filesystem::remove_all(*dir / "context", ignored);
    // Damaged databases kept aside hold history too, and so do exports written here when there
    // was no downloads folder: a wipe leaves none of it. (Exports in the downloads folder are
    // the user's files.)
    for (const auto& entry : std::filesystem::directory_iterator(*dir, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("tavik.db.bad-") || name == "tavik.db.recover" ||
          store::is_export_file_name(name))
        std::filesystem::remove_all(entry.path(), ignored);
    }
    state.store_repair.set(std::nullopt);
  }
  return json::Json(nullptr);
}

}  // namespace

std::span<const Command> store_commands() {
  static const Args id{{"id", ArgKind::Id}};
  static const Command commands[] = {
      {.name = "history_get", .mode = Mode::Async, .body = history_get},
      {.name = "history_delete", .mode = Mode::Async, .args = id, .body = history_delete},
      {.name = "sessions_get", .mode = Mode::Async, .body = sessions_get},
      {.name = "store_repair_get", .mode = Mode::Async, .body = store_repair_get},
      {.name = "session_answers", .mode = Mode::Async, .args = id, .body = session_answers},
      {.name = "session_delete", .mode = Mode::Async, .args = id, .body = session_delete},
      {.name = "data_export", .mode = Mode::Async, .body = data_export},
      {.name = "data_wipe", .mode = Mode::Async, .body = data_wipe},
  };
  return commands;
}

}  // namespace tolm::app::commands

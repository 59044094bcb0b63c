/*
 * Waits for export_all, then hands the writer the export time, each session followed by its
 * transcript lines, and finally every answer.
 */
#include "store/session_store.h"

namespace tolm::store {

Pending<void> SessionStore::export_to(ExportWriter& out) {
  auto data = export_all().get();
  if (!data) return Pending<void>::ready(std::unexpected(data.error()));
  out.begin(data->exported_at);
  for (const auto& s : data->sessions) {
    out.session(s.id, s.started_at, s.ended_at);
    for (const auto& l : s.transcript) out.line(l);
  }
  for (const auto& a : data->answers) out.answer(a);
  return Pending<void>::ready({});
}

}  // namespace tolm::store

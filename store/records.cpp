/*
 * Builds one JSON object per record; the ExportData form nests the others through the vector
 * overload in the header, so a whole export reads as exported_at, then each session with its
 * transcript, then every answer.
 */
#include "store/records.h"

namespace tolm::store {

json::Json to_json(const AnswerRow& row) {
  return json::Json::object({
      {"id", row.id},
      {"session_id", json::or_null(row.session_id)},
      {"question", row.question},
      {"answer", row.answer},
      {"provider", row.provider},
      {"model", row.model},
      {"created_at", row.created_at},
  });
}

json::Json to_json(const SessionSummary& s) {
  return json::Json::object({
      {"id", s.id},
      {"started_at", s.started_at},
      {"ended_at", json::or_null(s.ended_at)},
      {"answers", s.answers},
      {"lines", s.lines},
      {"duration_ms", s.duration_ms},
  });
}

json::Json to_json(const ExportLine& line) {
  return json::Json::object({
      {"channel", line.channel},
      {"kind", line.kind},
      {"text", line.text},
      {"ts_ms", line.ts_ms},
  });
}

// The transcript goes through the vector template, which calls the ExportLine overload on each
// line in order; an empty transcript becomes an empty array.
json::Json to_json(const SessionExport& s) {
  return json::Json::object({
      {"id", s.id},
      {"started_at", s.started_at},
      {"ended_at", json::or_null(s.ended_at)},
      {"transcript", to_json(s.transcript)},
  });
}

json::Json to_json(const ExportData& d) {
  return json::Json::object({
      {"exported_at", d.exported_at},
      {"sessions", to_json(d.sessions)},
      {"answers", to_json(d.answers)},
  });
}

}  // namespace tolm::store

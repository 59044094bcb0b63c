#include "store/records.h"

namespace tolm::store {

namespace {

template <class T>
json::Json or_null(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

}  // namespace

json::Json to_json(const AnswerRow& row) {
  json::Json j = json::Json::object();
  j["id"] = row.id;
  j["session_id"] = or_null(row.session_id);
  j["question"] = row.question;
  j["answer"] = row.answer;
  j["provider"] = row.provider;
  j["model"] = row.model;
  j["created_at"] = row.created_at;
  return j;
}

json::Json to_json(const SessionSummary& s) {
  json::Json j = json::Json::object();
  j["id"] = s.id;
  j["started_at"] = s.started_at;
  j["ended_at"] = or_null(s.ended_at);
  j["answers"] = s.answers;
  j["lines"] = s.lines;
  j["duration_ms"] = s.duration_ms;
  return j;
}

json::Json to_json(const ExportLine& line) {
  json::Json j = json::Json::object();
  j["channel"] = line.channel;
  j["kind"] = line.kind;
  j["text"] = line.text;
  j["ts_ms"] = line.ts_ms;
  return j;
}

json::Json to_json(const SessionExport& s) {
  json::Json j = json::Json::object();
  j["id"] = s.id;
  j["started_at"] = s.started_at;
  j["ended_at"] = or_null(s.ended_at);
  j["transcript"] = to_json(s.transcript);
  return j;
}

json::Json to_json(const ExportData& d) {
  json::Json j = json::Json::object();
  j["exported_at"] = d.exported_at;
  j["sessions"] = to_json(d.sessions);
  j["answers"] = to_json(d.answers);
  return j;
}

}  // namespace tolm::store

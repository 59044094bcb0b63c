/*
 * Plain value types for what the store reads and exports: answers, per-session summaries, and the
 * export data, which holds sessions, each with its transcript lines, followed by the answers. Each
 * type compares equal field by field through defaulted equality, and the to_json overloads turn it
 * into JSON.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tolm::store {

struct AnswerRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> session_id;
  std::string question;
  std::string answer;
  std::string provider;
  std::string model;
  std::string created_at;

  friend bool operator==(const AnswerRow&, const AnswerRow&) = default;
};

struct SessionSummary {
  std::int64_t id = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::int64_t answers = 0;
  std::int64_t lines = 0;
  std::int64_t duration_ms = 0;  // the highest ts_ms of its lines, 0 without lines

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

struct ExportLine {
  std::string channel;
  std::string kind;
  std::string text;
  std::int64_t ts_ms = 0;

  friend bool operator==(const ExportLine&, const ExportLine&) = default;
};

struct SessionExport {
  std::int64_t id = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::vector<ExportLine> transcript;

  friend bool operator==(const SessionExport&, const SessionExport&) = default;
};

// The whole export held as one value; ExportWriter writes the same document record by record
// without keeping it in memory.
struct ExportData {
  std::string exported_at;
  std::vector<SessionExport> sessions;
  std::vector<AnswerRow> answers;

  friend bool operator==(const ExportData&, const ExportData&) = default;
};

// The JSON forms, keys in field order; absent optionals are null.
json::Json to_json(const AnswerRow& row);
json::Json to_json(const SessionSummary& summary);
json::Json to_json(const ExportLine& line);
json::Json to_json(const SessionExport& session);
json::Json to_json(const ExportData& data);

// Works for any element type with a to_json overload; an empty vector yields an empty array, never
// null.
template <class T>
json::Json to_json(const std::vector<T>& rows) {
  json::Json out = json::Json::array();
  for (const auto& r : rows) out.push_back(to_json(r));
  return out;
}

}  // namespace tolm::store

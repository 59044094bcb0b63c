#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/records.h"

namespace tolm::store {

// "tavik-export-{}.json" with the export time, spaces made '-' and colons dropped.
std::string export_file_name(std::string_view exported_at);

// Whether a file name is one an export writes: the document, or the temporary file it is
// written to first (".{document}.XXXXXX", left behind by an export cut off).
bool is_export_file_name(std::string_view name);

// Two-space pretty JSON, no final line feed; invalid UTF-8 in stored texts becomes U+FFFD.
std::string export_document(const ExportData& data);

// The downloads folder, else the app-data folder, else "unknown path". Not created.
Result<std::filesystem::path> export_folder();

// A record's fields as the store reads them, valid until it reads the next row.
struct LineFields {
  std::string_view channel;
  std::string_view kind;
  std::string_view text;
  std::int64_t ts_ms = 0;
};
struct AnswerFields {
  std::int64_t id = 0;
  std::optional<std::int64_t> session_id;
  std::string_view question;
  std::string_view answer;
  std::string_view provider;
  std::string_view model;
  std::string_view created_at;
};

// Writes the export document record by record, straight to its file: the bytes of
// `export_document`, with memory that does not grow with the history. Records arrive in document
// order: `begin`, then each session followed by its lines, then the answers, then `finish`; a
// second `begin` drops what was written and starts the document again.
// The document goes to a temporary file in the folder and replaces the export file only when
// whole. Errors are the system's message and " (os error {})"; the first one sticks and turns
// later calls into no-ops.
class ExportWriter {
 public:
  explicit ExportWriter(std::filesystem::path folder);
  ~ExportWriter();  // an unfinished document is removed
  ExportWriter(const ExportWriter&) = delete;
  ExportWriter& operator=(const ExportWriter&) = delete;

  void begin(std::string_view exported_at);
  void session(std::int64_t id, std::string_view started_at,
               const std::optional<std::string>& ended_at);
  void line(const LineFields& line);
  void line(const ExportLine& line);
  void answer(const AnswerFields& row);
  void answer(const AnswerRow& row);
  // Closes the document and moves it into place; its path.
  Result<std::filesystem::path> finish();

  const std::optional<std::string>& error() const { return error_; }

 private:
  enum class Part { None, Sessions, Lines, Answers, Done };

  void close_lists(Part next);
  void put(std::string_view text);
  // Flushes once the buffer holds enough; records are written into it in place.
  void written();
  void flush();
  void fail(int err);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::filesystem::path temp_;
  int fd_ = -1;
  std::string buf_;
  Part part_ = Part::None;
  bool first_ = true;  // no element yet in the list that is open
  std::optional<std::string> error_;
};

// Creates or replaces the export file (0600) in `folder` with the document of `data`.
Result<std::filesystem::path> write_export(const std::filesystem::path& folder,
                                           const ExportData& data);

// A path as text; bytes that are not UTF-8 show as U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace tolm::store

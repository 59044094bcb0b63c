/*
 * Streams the export JSON document to disk. ExportWriter is driven by begin, then each session
 * with its lines, then the answers, then finish. A Part value tracks which list is open and first_
 * tracks whether that list is still empty, so close_lists can emit the right closing brackets.
 * Output is buffered and written to a hidden temporary file beside the target, which finish syncs
 * and renames into place. The first OS error is kept and turns later calls into no-ops.
 * write_export runs this sequence over an in-memory ExportData.
 */
#include "store/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"

namespace tolm::store {

namespace {

// 256 KiB of buffered text triggers a write.
constexpr std::size_t kFlushAt = 256 << 10;

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace

std::string export_file_name(std::string_view exported_at) {
  std::string stamp;
  for (char c : exported_at) {
    // Example: "a b:c" becomes "tavik-export-a-bc.json".
    if (c == ':') continue;
    stamp.push_back(c == ' ' ? '-' : c);
  }
  return fmt::format("tavik-export-{}.json", stamp);
}

bool is_export_file_name(std::string_view name) {
  constexpr std::string_view kStem = "tavik-export-";
  if (name.starts_with(kStem)) return name.ends_with(".json");
  // Matches the hidden temporary names made in begin: "." plus a final name plus "." and six
  // characters. The size check requires exactly six after the last dot.
  if (!name.starts_with(".") || !name.substr(1).starts_with(kStem)) return false;
  const std::size_t dot = name.rfind('.');
  return name.substr(0, dot).ends_with(".json") && name.size() - dot == 7;
}

std::string export_document(const ExportData& data) {
  return json::dump_pretty(to_json(data));
}

Result<std::filesystem::path> export_folder() {
  // The downloads folder is preferred, then the app data folder.
  if (auto downloads = paths::downloads_dir()) return *downloads;
  auto app = paths::app_data_dir();
  if (!app) return tolm::fail("unknown path");
  return *app;
}

// ---- ExportWriter
//
// The layout is that of the pretty writer: a list with elements opens with "[", puts each element
// on its own line one level deeper, and closes with "]" on a line at its own level; an empty list
// is "[]".

ExportWriter::ExportWriter(std::filesystem::path folder) : folder_(std::move(folder)) {}

ExportWriter::~ExportWriter() {
  // A writer destroyed before finish removes its temporary file; finish sets fd_ to -1, so a
  // finished file is left alone.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

void ExportWriter::fail(int err) {
  // Only the first error is kept.
  if (!error_) error_ = os_error(err);
}

void ExportWriter::flush() {
  std::size_t done = 0;
  // write may write only part of the buffer, so it loops and retries on EINTR. After an error the
  // rest is dropped with the buffer.
  while (!error_ && done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
}

void ExportWriter::put(std::string_view text) {
  buf_.append(text);
  written();
}

void ExportWriter::written() {
  if (buf_.size() >= kFlushAt) flush();
}

void ExportWriter::begin(std::string_view exported_at) {
  if (error_) return;
  // Begun again (the store read its history anew from a repaired file): the document restarts.
  if (part_ != Part::None) {
    ::close(fd_);
    ::unlink(temp_.c_str());
    fd_ = -1;
    buf_.clear();
    part_ = Part::None;
  }
  path_ = folder_ / export_file_name(exported_at);
  // The temporary file sits in the same folder as the target, so the final rename stays within one
  // file system.
  std::string templ = (folder_ / ("." + path_.filename().string() + ".XXXXXX")).string();
  fd_ = ::mkostemp(templ.data(), O_CLOEXEC);  // mode 0600
  if (fd_ < 0) {
    fail(errno);
    return;
  }
  temp_ = templ;
  buf_ = "{\n  \"exported_at\": ";
  json::append_string(buf_, exported_at);
  // The session list is left open and empty; session or close_lists continues it.
  buf_ += ",\n  \"sessions\": [";
  part_ = Part::Sessions;
  first_ = true;
}

// Ends what is open (a session's lines, the session list) up to the part that comes next.
void ExportWriter::close_lists(Part next) {
  if (part_ == Part::Lines) {
    // first_ still true means the transcript list is empty, so it closes as "[]".
    put(first_ ? "]\n    }" : "\n      ]\n    }");
    part_ = Part::Sessions;
    first_ = false;  // the session just closed is an element of the session list
  }
  if (next == Part::Sessions) return;
  if (part_ == Part::Sessions) {
    // A session list that is still empty closes as "[]" before the answer list opens.
    put(first_ ? "],\n  \"answers\": [" : "\n  ],\n  \"answers\": [");
    part_ = Part::Answers;
    first_ = true;
  }
  if (next == Part::Answers) return;
  if (part_ == Part::Answers) {
    put(first_ ? "]\n}" : "\n  ]\n}");
    part_ = Part::Done;
  }
}

namespace {

void append_int(std::string& out, std::int64_t v) {
  char digits[24];
  // A 64-bit integer needs at most 20 characters with its sign, so 24 always fits.
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// `"key": value` members of a record whose members sit at `indent`.
struct Members {
  std::string& out;
  std::string_view indent;
  bool first = true;
  void key(std::string_view name) {
    // The first key also opens the record's brace.
    out += first ? "{\n" : ",\n";
    first = false;
    out += indent;
    out += '"';
    out += name;
    out += "\": ";
  }
  Members& text(std::string_view name, std::string_view value) {
    key(name);
    json::append_string(out, value);
    return *this;
  }
  Members& integer(std::string_view name, std::optional<std::int64_t> value) {
    key(name);
    if (value)
      append_int(out, *value);
    else
      out += "null";
    return *this;
  }
};

}  // namespace

void ExportWriter::session(std::int64_t id, std::string_view started_at,
                           const std::optional<std::string>& ended_at) {
  // Sessions are accepted only after begin and before the first answer.
  if (error_ || (part_ != Part::Sessions && part_ != Part::Lines)) return;
  close_lists(Part::Sessions);
  buf_ += first_ ? "\n    " : ",\n    ";
  Members m{buf_, "      "};
  m.integer("id", id).text("started_at", started_at);
  if (ended_at)
    m.text("ended_at", *ended_at);
  else
    m.integer("ended_at", std::nullopt);
  // The transcript list is left open; the next session, an answer or finish closes it.
  m.key("transcript");
  buf_ += '[';
  written();
  part_ = Part::Lines;
  first_ = true;
}

void ExportWriter::line(const LineFields& line) {
  if (error_ || part_ != Part::Lines) return;
  buf_ += first_ ? "\n        " : ",\n        ";
  Members{buf_, "          "}
      .text("channel", line.channel)
      .text("kind", line.kind)
      .text("text", line.text)
      .integer("ts_ms", line.ts_ms);
  // The record's brace closes one level shallower than its members.
  buf_ += "\n        }";
  written();
  first_ = false;
}

void ExportWriter::line(const ExportLine& l) {
  line(LineFields{l.channel, l.kind, l.text, l.ts_ms});
}

void ExportWriter::answer(const AnswerFields& row) {
  // An answer after the session list is accepted, and it closes that list first.
  if (error_ || part_ == Part::None || part_ == Part::Done) return;
  close_lists(Part::Answers);
  buf_ += first_ ? "\n    " : ",\n    ";
  Members{buf_, "      "}
      .integer("id", row.id)
      .integer("session_id", row.session_id)
      .text("question", row.question)
      .text("answer", row.answer)
      .text("provider", row.provider)
      .text("model", row.model)
      .text("created_at", row.created_at);
  buf_ += "\n    }";
  written();
  first_ = false;
}

void ExportWriter::answer(const AnswerRow& r) {
  answer(AnswerFields{r.id, r.session_id, r.question, r.answer, r.provider, r.model, r.created_at});
}

Result<std::filesystem::path> ExportWriter::finish() {
  // finish without begin reports an error instead of writing an empty file.
  if (!error_ && part_ == Part::None) error_ = "the export was never begun";
  if (!error_) {
    close_lists(Part::Done);
    flush();
  }
  // Data is synced before the rename, so the final name never points at unwritten content.
  if (!error_ && ::fdatasync(fd_) != 0) fail(errno);
  if (fd_ >= 0) {
    if (::close(fd_) != 0) fail(errno);
    fd_ = -1;
    // The rename happens only without an error; on any error the temporary file is removed.
    if (!error_ && ::rename(temp_.c_str(), path_.c_str()) != 0) fail(errno);
    if (error_) ::unlink(temp_.c_str());
  }
  if (error_) return tolm::fail(*error_);
  return path_;
}

Result<std::filesystem::path> write_export(const std::filesystem::path& folder,
                                           const ExportData& data) {
  ExportWriter out(folder);
  // If begin fails, every later call is a no-op and finish returns that error.
  out.begin(data.exported_at);
  for (const auto& s : data.sessions) {
    out.session(s.id, s.started_at, s.ended_at);
    for (const auto& l : s.transcript) out.line(l);
  }
  for (const auto& a : data.answers) out.answer(a);
  return out.finish();
}

std::string display_path(const std::filesystem::path& path) {
  // Paths that are not valid UTF-8 are shown lossily rather than failing.
  return text::from_utf8_lossy(path.native());
}

}  // namespace tolm::store

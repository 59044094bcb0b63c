#include "store/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"

namespace tolm::store {

namespace {

constexpr std::size_t kFlushAt = 256 << 10;

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace

std::string export_file_name(std::string_view exported_at) {
  std::string stamp;
  for (char c : exported_at) {
    if (c == ':') continue;
    stamp.push_back(c == ' ' ? '-' : c);
  }
  return fmt::format("tavik-export-{}.json", stamp);
}

std::string export_document(const ExportData& data) {
  return json::dump_pretty(to_json(data));
}

Result<std::filesystem::path> export_folder() {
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
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

void ExportWriter::fail(int err) {
  if (!error_) error_ = os_error(err);
}

void ExportWriter::flush() {
  std::size_t done = 0;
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
  std::string templ = (folder_ / ("." + path_.filename().string() + ".XXXXXX")).string();
  fd_ = ::mkostemp(templ.data(), O_CLOEXEC);  // mode 0600
  if (fd_ < 0) {
    fail(errno);
    return;
  }
  temp_ = templ;
  buf_ = "{\n  \"exported_at\": ";
  json::append_pretty(buf_, json::Json(std::string(exported_at)), 1);
  buf_ += ",\n  \"sessions\": [";
  part_ = Part::Sessions;
  first_ = true;
}

// Ends what is open (a session's lines, the session list) up to the part that comes next.
void ExportWriter::close_lists(Part next) {
  if (part_ == Part::Lines) {
    put(first_ ? "]\n    }" : "\n      ]\n    }");
    part_ = Part::Sessions;
    first_ = false;  // the session just closed is an element of the session list
  }
  if (next == Part::Sessions) return;
  if (part_ == Part::Sessions) {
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

void ExportWriter::session(std::int64_t id, std::string_view started_at,
                           const std::optional<std::string>& ended_at) {
  if (error_ || (part_ != Part::Sessions && part_ != Part::Lines)) return;
  close_lists(Part::Sessions);
  std::string s = first_ ? "\n    {\n      \"id\": " : ",\n    {\n      \"id\": ";
  json::append_pretty(s, json::Json(id), 3);
  s += ",\n      \"started_at\": ";
  json::append_pretty(s, json::Json(std::string(started_at)), 3);
  s += ",\n      \"ended_at\": ";
  json::append_pretty(s, ended_at ? json::Json(*ended_at) : json::Json(nullptr), 3);
  s += ",\n      \"transcript\": [";
  put(s);
  part_ = Part::Lines;
  first_ = true;
}

void ExportWriter::line(const ExportLine& line) {
  if (error_ || part_ != Part::Lines) return;
  std::string s = first_ ? "\n        " : ",\n        ";
  json::append_pretty(s, to_json(line), 4);
  put(s);
  first_ = false;
}

void ExportWriter::answer(const AnswerRow& row) {
  if (error_ || part_ == Part::None || part_ == Part::Done) return;
  close_lists(Part::Answers);
  std::string s = first_ ? "\n    " : ",\n    ";
  json::append_pretty(s, to_json(row), 2);
  put(s);
  first_ = false;
}

Result<std::filesystem::path> ExportWriter::finish() {
  if (!error_ && part_ == Part::None) error_ = "the export was never begun";
  if (!error_) {
    close_lists(Part::Done);
    flush();
  }
  if (!error_ && ::fdatasync(fd_) != 0) fail(errno);
  if (fd_ >= 0) {
    if (::close(fd_) != 0) fail(errno);
    fd_ = -1;
    if (!error_ && ::rename(temp_.c_str(), path_.c_str()) != 0) fail(errno);
    if (error_) ::unlink(temp_.c_str());
  }
  if (error_) return tolm::fail(*error_);
  return path_;
}

Result<std::filesystem::path> write_export(const std::filesystem::path& folder,
                                           const ExportData& data) {
  ExportWriter out(folder);
  out.begin(data.exported_at);
  for (const auto& s : data.sessions) {
    out.session(s.id, s.started_at, s.ended_at);
    for (const auto& l : s.transcript) out.line(l);
  }
  for (const auto& a : data.answers) out.answer(a);
  return out.finish();
}

std::string display_path(const std::filesystem::path& path) {
  return text::from_utf8_lossy(path.native());
}

}  // namespace tolm::store

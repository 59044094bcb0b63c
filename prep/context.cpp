/*
 * Turns a user's file into context text and stores one context document per kind.
 * read_context_file picks a reader by the lower-cased extension: plain text and PDF are read whole
 * under a byte cap, while DOCX is streamed piece by piece and stops early. Every path then goes
 * through the whitespace squeezer and a trim. Stored documents are "<kind>.txt" files in a private
 * "context" folder under the app data folder; writing and removing drop their errors.
 * finish_document tidies lines and then cuts the result to kContextMaxChars characters.
 */
#include "prep/context.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/paths.h"
#include "base/text.h"
#include "prep/docx.h"
#include "prep/lines.h"
#include "prep/pdf.h"

namespace tolm::prep {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

std::string too_large_text() {
  // The shift divides by one MiB and rounds down, so a cap that is not a whole number of MiB shows
  // the lower figure.
  return fmt::format("file is larger than {} MiB", kContextFileMaxBytes >> 20);
}

// The whole file, refused past `kContextFileMaxBytes` (also when it grows while being read).
Result<std::string> read_capped(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes, and the closer below closes it on every
  // return path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  // The stat size only refuses early and sizes the buffer. The loop check still catches a file
  // that grows after fstat or reports a wrong size.
  if (static_cast<std::uintmax_t>(st.st_size) > kContextFileMaxBytes) return fail(too_large_text());
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    // The check comes before the append, so `out` never grows past the cap.
    if (out.size() + static_cast<std::size_t>(n) > kContextFileMaxBytes)
      return fail(too_large_text());
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The lower-cased extension of the path's file name; empty when it has none.
std::string extension_of(const std::string& path) {
  std::string ext = file_extension(path);
  // An extension that is not valid UTF-8 counts as none, which leads to the unsupported-type
  // error. Only ASCII letters are lowered.
  if (!text::is_valid_utf8(ext)) return {};
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The path as pasted: blanks around it, then double quotes at either end.
std::string unquote_path(std::string_view raw) {
  // Any number of quotes is stripped from each end, but inner quotes stay: `  "notes.md" ` becomes
  // `notes.md`.
  std::string_view p = text::trim(raw);
  while (p.starts_with('"')) p.remove_prefix(1);
  while (p.ends_with('"')) p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

bool is_context_kind(std::string_view kind) {
  return std::ranges::find(kContextKinds, kind) != kContextKinds.end();
}

std::optional<fs::path> context_file_path(std::string_view kind) {
  if (!is_context_kind(kind)) return std::nullopt;
  auto dir = paths::app_data_dir();
  if (!dir) return std::nullopt;
  const fs::path folder = *dir / "context";
  (void)paths::create_private_dir(folder);
  return folder / fmt::format("{}.txt", kind);
}

std::map<std::string, std::string> load_context_documents() {
  std::map<std::string, std::string> docs;
  for (std::string_view kind : kContextKinds) {
    auto path = context_file_path(kind);
    if (!path) continue;
    auto content = paths::read_file(*path);
    // A file that is missing, empty or not valid UTF-8 is skipped, so that kind gets no entry at
    // all.
    if (!content || content->empty() || !text::is_valid_utf8(*content)) continue;
    docs.emplace(kind, std::move(*content));
  }
  return docs;
}

void write_context_file(std::string_view kind, std::string_view document) {
  if (auto path = context_file_path(kind)) (void)paths::write_file_atomic(*path, document);
}

void remove_context_file(std::string_view kind) {
  if (auto path = context_file_path(kind)) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
}

Result<std::string> read_context_file(std::string_view raw_path) {
  const std::string path = unquote_path(raw_path);
  const std::string ext = extension_of(path);
  const auto could_not_read = [&](std::string_view why) {
    return AppError::context(fmt::format("could not read '{}': {}", path, why));
  };

  std::string squeezed;
  if (ext == "md" || ext == "txt") {
    auto bytes = read_capped(path);
    if (!bytes) return std::unexpected(could_not_read(bytes.error().display()));
    if (!text::is_valid_utf8(*bytes))
      return std::unexpected(could_not_read("stream did not contain valid UTF-8"));
    squeezed = squeeze_whitespace(*bytes);
  } else if (ext == "pdf") {
    auto bytes = read_capped(path);
    if (!bytes) return std::unexpected(could_not_read(bytes.error().display()));
    auto extracted = pdf_text_isolated(*bytes);
    if (!extracted) return std::unexpected(could_not_read(extracted.error().display()));
    squeezed = squeeze_whitespace(*extracted);
  } else if (ext == "docx") {
    std::error_code ec;
    // This checks the archive's size on disk, not its inflated size. When file_size fails, the
    // reader still runs and reports its own error.
    const auto size = fs::file_size(path, ec);
    if (!ec && size > kContextFileMaxBytes)
      return std::unexpected(could_not_read(too_large_text()));
    // Once the text holds as many characters other than white space as a document keeps, the
    // stored document is decided: the rest of a small archive that inflates to a huge part
    // stays unread.
    WhitespaceSqueezer squeeze;
    std::size_t kept = 0;
    // One squeezer is used across all pieces, so a blank run split between two pieces is squeezed
    // as one. `kept` counts characters other than white space, and returning false stops the read
    // once it reaches kContextMaxChars.
    auto read = read_docx_text(path, [&](std::string_view piece) {
      kept += squeeze.feed(piece, squeezed);
      return kept < kContextMaxChars;
    });
    if (!read) return std::unexpected(read.error());
  } else {
    return std::unexpected(AppError::context(
        fmt::format("unsupported file type '.{}' — use .txt, .md, .pdf or .docx", ext)));
  }

  // Trimming removes the single space or line breaks that the squeezer can leave at either end.
  std::string cleaned(text::trim(squeezed));
  if (cleaned.empty())
    return std::unexpected(
        AppError::context(fmt::format("no readable text in '{}' (scanned/image-only PDF?)", path)));
  return cleaned;
}

std::string squeeze_whitespace(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  WhitespaceSqueezer().feed(in, out);
  return out;
}

// Line breaks in one run are kept up to two, which gives at most one blank line. Other white space
// becomes a single space, and only when nothing white came before it in the run. breaks_ and
// spaces_ carry over between calls. Example: "a  \n\n\n  b" gives "a \n\nb". A carriage return
// counts as a blank, so "a\r\nb" gives "a \nb".
std::size_t WhitespaceSqueezer::feed(std::string_view in, std::string& out) {
  std::size_t others = 0;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t start = pos;
    // ASCII without a property lookup: a huge document's text is mostly ASCII.
    const auto byte = static_cast<unsigned char>(in[pos]);
    char32_t c = byte;
    // ASCII white space is the space and bytes 9 to 13: tab, line feed, vertical tab, form feed
    // and carriage return.
    bool white = byte == ' ' || (byte >= '\t' && byte <= '\r');
    if (byte < 0x80) {
      ++pos;
    } else {
      c = text::next_char(in, pos);
      white = text::is_white_space(c);
    }
    if (c == U'\n') {
      ++breaks_;
      spaces_ = 0;
      if (breaks_ <= 2) out += '\n';
    } else if (white) {
      if (breaks_ == 0 && spaces_ == 0) {
        out += ' ';
        spaces_ = 1;
      } else {
        ++spaces_;
      }
      // The rest of a run of blanks changes nothing.
      while (pos + 8 <= in.size() && in.compare(pos, 8, "        ") == 0) pos += 8;
      while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t')) ++pos;
    } else {
      // The character's original bytes are copied, and `others` counts characters, not bytes.
      out.append(in.substr(start, pos - start));
      breaks_ = spaces_ = 0;
      ++others;
    }
  }
  return others;
}

std::string tidy_lines(std::string_view in) {
  std::string out;
  bool gap = false;
  // Each line is trimmed, and any number of empty lines between text becomes one blank line; empty
  // lines at the start or end vanish. Example: "a\n\n\n b \n" gives "a\n\nb".
  for (std::string_view line : split_lines(in)) {
    line = text::trim(line);
    if (line.empty()) {
      gap = true;
      continue;
    }
    if (!out.empty()) {
      out += '\n';
      if (gap) out += '\n';
    }
    out += line;
    gap = false;
  }
  return out;
}

std::string finish_document(std::string_view text) {
  const std::string tidy = tidy_lines(text);
  // The cut counts characters, not bytes, and happens after tidying, so removed blank lines never
  // use up the limit.
  return std::string(text::str_prefix_chars(tidy, kContextMaxChars));
}

}  // namespace tolm::prep

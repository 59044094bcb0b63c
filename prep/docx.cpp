#include "prep/docx.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "prep/xml_pull.h"

namespace tolm::prep {

namespace {

constexpr const char* kMainPart = "word/document.xml";

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }  // read only: nothing to write back
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

AppError could_not_read(std::string_view path, std::string_view why) {
  return AppError::context(fmt::format("could not read '{}': {}", path, why));
}

std::uint64_t little_endian(std::span<const unsigned char> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// What the end of an archive declares: its end records, and the number of entries of the one
// the archive reader will take.
struct EndRecords {
  std::size_t count = 0;
  std::uint64_t entries = 0;
};

// The archive reader looks for end records anywhere in the last 64 KiB (a comment's room), and
// reads the ZIP64 record wherever a ZIP64 locator stands before one, whatever its own counts
// say. A second end record there (hidden in a comment, say) could send the reader to another
// entry table than the one counted here, so the end is counted as the reader sees it: every
// record it would consider, and for each the count it would take.
EndRecords end_records(int fd) {
  EndRecords out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return out;
  constexpr std::size_t kEndRecord = 22, kLongestComment = 0xFFFF, kLocator = 20;
  const std::size_t tail =
      std::min<std::uint64_t>(std::uint64_t(st.st_size), kEndRecord + kLongestComment + kLocator);
  std::vector<unsigned char> buf(tail);
  if (::pread(fd, buf.data(), tail, st.st_size - off_t(tail)) != ssize_t(tail)) return out;
  const auto at = [&](std::size_t pos, std::size_t n) {
    return little_endian(std::span(buf).subspan(pos, n));
  };
  for (std::size_t end = 0; end + kEndRecord <= tail; ++end) {
    if (at(end, 4) != 0x06054b50) continue;
    const bool zip64 = end >= kLocator && at(end - kLocator, 4) == 0x07064b50;
    const std::uint64_t on_disk = at(end + 8, 2), entries = at(end + 10, 2);
    // A record the reader refuses (another disk's) is no record to it.
    if (!zip64 && (at(end + 4, 2) != 0 || at(end + 6, 2) != 0 || on_disk != entries)) continue;
    // Under a locator, 0xFFFF says "see the ZIP64 record".
    std::uint64_t counted = 0;
    for (std::uint64_t n : {on_disk, entries})
      if (!zip64 || n != 0xFFFF) counted = std::max(counted, n);
    if (zip64) {
      unsigned char record[40];
      const auto where = off_t(at(end - kLocator + 8, 8));
      if (where >= 0 && ::pread(fd, record, sizeof record, where) == ssize_t(sizeof record) &&
          little_endian(std::span(record, 4)) == 0x06064b50)
        counted = std::max({counted, little_endian(std::span(record + 24, 8)),
                            little_endian(std::span(record + 32, 8))});
    }
    ++out.count;
    out.entries = std::max(out.entries, counted);
  }
  return out;
}

// How much of `bytes` ends between characters: all but the start of a character whose other
// bytes are still to come.
std::size_t whole_characters(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return len > back ? n - back : n;
  }
  return n;
}

// The document's text as the parser's events give it: the runs' text and references, a line
// break at each paragraph's end. Stops early when `sink` answers false.
Result<void> walk(XmlPull& pull, const TextSink& sink) {
  bool in_text = false;
  std::string reference;
  while (true) {
    auto event = TRY(pull.next());
    bool more = true;
    switch (event.kind) {
      case XmlEvent::Kind::Start:
        if (event.value == "w:t") in_text = true;
        break;
      case XmlEvent::Kind::End:
        if (event.value == "w:t") in_text = false;
        if (event.value == "w:p") more = sink("\n");
        break;
      case XmlEvent::Kind::Text:
        if (in_text) more = sink(event.value);
        break;
      case XmlEvent::Kind::Reference:
        if (!in_text) break;
        reference.clear();
        append_reference(reference, event.value);
        if (!reference.empty()) more = sink(reference);
        break;
      case XmlEvent::Kind::Empty:
        break;
      case XmlEvent::Kind::Eof:
        return {};
    }
    if (!more) return {};
  }
}

AppError bad_xml(std::string_view why) {
  return AppError::context(fmt::format("bad docx xml: {}", why));
}

TextSink collect(std::string& out) {
  return [&out](std::string_view piece) {
    out += piece;
    return true;
  };
}

}  // namespace

Result<std::string> docx_part_text(std::string_view xml) {
  std::string out;
  XmlPull pull(xml);
  if (auto walked = walk(pull, collect(out)); !walked)
    return std::unexpected(bad_xml(walked.error().display()));
  return out;
}

Result<std::string> read_docx_text(std::string_view path) {
  std::string out;
  TRY(read_docx_text(path, collect(out)));
  return out;
}

Result<void> read_docx_text(std::string_view path, const TextSink& sink) {
  const std::string path_text(path);
  const int fd = ::open(path_text.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(could_not_read(path, std::generic_category().message(errno)));
  const EndRecords end = end_records(fd);
  if (end.count > 1 || end.entries > kDocxMaxEntries) {
    ::close(fd);
    return std::unexpected(could_not_read(
        path, end.count > 1
                  ? std::string("the archive ends in more than one end record")
                  : fmt::format("the archive holds {} entries, more than a Word document has",
                                end.entries)));
  }
  int code = 0;
  Archive archive(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!archive) {
    ::close(fd);  // on success the archive owns it
    return std::unexpected(could_not_read(path, zip_error_text(code)));
  }

  const zip_int64_t index = zip_name_locate(archive.get(), kMainPart, 0);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (index < 0 || zip_stat_index(archive.get(), index, 0, &stat) != 0 ||
      ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE))
    return std::unexpected(AppError::context(fmt::format("'{}' is not a .docx file", path)));
  const std::string too_large =
      fmt::format("{} is larger than {} MiB", kMainPart, kDocxPartMaxBytes >> 20);
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > kDocxPartMaxBytes)
    return std::unexpected(could_not_read(path, too_large));

  Entry entry(zip_fopen_index(archive.get(), index, 0));
  if (!entry) return std::unexpected(could_not_read(path, zip_strerror(archive.get())));
  // The declared size may lie: the inflated bytes are counted up to the cap. Read to its end, the
  // entry's CRC is checked by the archive reader.
  std::uint64_t inflated = 0;
  std::string carry;  // the start of a character cut off at the end of the last piece
  std::optional<std::string> read_error;
  XmlPull pull([&](std::span<char> into) -> std::optional<std::size_t> {
    while (true) {
      std::memcpy(into.data(), carry.data(), carry.size());
      const zip_int64_t n =
          zip_fread(entry.get(), into.data() + carry.size(), into.size() - carry.size());
      if (n < 0) {
        read_error = zip_file_strerror(entry.get());
        return std::nullopt;
      }
      inflated += static_cast<std::uint64_t>(n);
      if (inflated > kDocxPartMaxBytes) {
        read_error = too_large;
        return std::nullopt;
      }
      const std::string_view got(into.data(), carry.size() + static_cast<std::size_t>(n));
      const std::size_t whole = n == 0 ? got.size() : whole_characters(got);
      if (!text::is_valid_utf8(got.substr(0, whole))) {
        read_error = "stream did not contain valid UTF-8";
        return std::nullopt;
      }
      carry.assign(got.substr(whole));
      if (whole > 0 || n == 0) return whole;
    }
  });
  auto walked = walk(pull, sink);
  if (read_error) return std::unexpected(could_not_read(path, *read_error));
  if (!walked) return std::unexpected(bad_xml(walked.error().display()));
  return {};
}

}  // namespace tolm::prep

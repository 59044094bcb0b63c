#include "prep/docx.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>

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

}  // namespace

std::expected<std::string, AppError> docx_part_text(std::string_view xml) {
  std::string out;
  bool in_text = false;
  XmlPull pull(xml);
  while (true) {
    auto event = pull.next();
    if (!event)
      return std::unexpected(AppError::context(fmt::format("bad docx xml: {}", event.error())));
    switch (event->kind) {
      case XmlEvent::Kind::Start:
        if (event->value == "w:t") in_text = true;
        break;
      case XmlEvent::Kind::End:
        if (event->value == "w:t") in_text = false;
        if (event->value == "w:p") out += '\n';
        break;
      case XmlEvent::Kind::Text:
        if (in_text) out += event->value;
        break;
      case XmlEvent::Kind::Reference:
        if (in_text) append_reference(out, event->value);
        break;
      case XmlEvent::Kind::Empty:
        break;
      case XmlEvent::Kind::Eof:
        return out;
    }
  }
}

std::expected<std::string, AppError> read_docx_text(std::string_view path) {
  const std::string path_text(path);
  const int fd = ::open(path_text.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(could_not_read(path, std::generic_category().message(errno)));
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
  const auto too_large = [&] {
    return could_not_read(
        path, fmt::format("{} is larger than {} MiB", kMainPart, kDocxPartMaxBytes >> 20));
  };
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > kDocxPartMaxBytes)
    return std::unexpected(too_large());

  Entry entry(zip_fopen_index(archive.get(), index, 0));
  if (!entry) return std::unexpected(could_not_read(path, zip_strerror(archive.get())));
  // The declared size may lie: read in pieces up to the cap, to the entry's end, where the
  // archive reader checks the CRC.
  std::string xml;
  char buf[64 * 1024];
  while (true) {
    const zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
    if (n < 0) return std::unexpected(could_not_read(path, zip_file_strerror(entry.get())));
    if (n == 0) break;
    if (xml.size() + static_cast<std::uint64_t>(n) > kDocxPartMaxBytes)
      return std::unexpected(too_large());
    xml.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(xml))
    return std::unexpected(could_not_read(path, "stream did not contain valid UTF-8"));
  return docx_part_text(xml);
}

}  // namespace tolm::prep

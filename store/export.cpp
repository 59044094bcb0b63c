#include "store/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"

namespace tolm::store {

namespace {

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

std::expected<std::filesystem::path, std::string> export_folder() {
  if (auto downloads = paths::downloads_dir()) return *downloads;
  auto app = paths::app_data_dir();
  if (!app) return std::unexpected(std::string("unknown path"));
  return *app;
}

std::expected<std::filesystem::path, std::string> write_export(const std::filesystem::path& folder,
                                                               const ExportData& data) {
  auto path = folder / export_file_name(data.exported_at);
  std::string doc = export_document(data);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  while (done < doc.size()) {
    ssize_t n = ::write(fd, doc.data() + done, doc.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return path;
}

std::string display_path(const std::filesystem::path& path) {
  return text::from_utf8_lossy(path.native());
}

}  // namespace tolm::store

/*
 * Extension rule: "notes.tar.gz" gives "gz", while ".md" and "notes." give nothing.
 */
#include "prep/lines.h"

namespace tolm::prep {

std::string file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace tolm::prep

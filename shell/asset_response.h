#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/assets/asset_table.h"

// Answers a request of the app's own scheme from an asset table.
namespace tolm::shell {

struct AssetResponse {
  std::string key;   // the table key that answered
  std::string body;  // decompressed bytes
  std::string mime;
  std::optional<std::string> csp;  // HTML pages only
};

// Looks `path` up (without query or fragment; the empty path and "/" as "index.html"): as
// given, then with ".html", then with "/index.html", then "index.html" itself. Nothing only when
// the table has no page at all or the stored bytes do not decompress.
std::optional<AssetResponse> resolve_asset(const web::AssetTable& table, std::string_view path);

// Content type by extension; "application/octet-stream" when unknown.
std::string_view mime_for(std::string_view path);

// The policy header of an HTML page: the compiled policy plus the page's script hashes.
std::string csp_for(const web::AssetTable& table, std::string_view page_key);

// Brotli decompression of a stored entry; nothing on a corrupt stream or a size mismatch.
std::optional<std::string> decompress(const web::AssetEntry& entry);

}  // namespace tolm::shell
